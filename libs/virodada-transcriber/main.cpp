#include "libs/virodada-transcript-models/store.hpp"
#include "libs/virodada-transcriber/transcriber.hpp"

int main(int argc, char** argv) {
    return virodada_transcriber::main(argc, argv, virodada_transcript_models::production_registry());
}
