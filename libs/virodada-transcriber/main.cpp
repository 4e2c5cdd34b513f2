/*
 * Runs the transcriber with the compiled-in model registry and returns its exit status.
 */
#include "libs/virodada-transcriber/model_access.hpp"
#include "libs/virodada-transcriber/transcriber.hpp"

int main(int argc, char** argv) {
    return virodada_transcriber::main(argc, argv, virodada_transcriber::model_access::pinned());
}
