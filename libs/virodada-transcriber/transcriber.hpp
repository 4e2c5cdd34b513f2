#pragma once
// The entry point of virodada-transcriber: command line, the order of one
// run and its exit status.

#include <filesystem>
#include <string>
#include <variant>

#include "libs/virodada-transcriber/model_access.hpp"

namespace virodada_transcriber {

struct Capabilities {
    std::filesystem::path model_dir;
    bool json = false;
};

struct Transcribe {
    bool cancel_stdin = false;
    std::filesystem::path request;
    bool jsonl = false;
};

using Args = std::variant<Capabilities, Transcribe>;

// Runs the program against `registry` (the compiled one in production) and
// returns the exit status.
int main(int argc, char** argv, const model_access::Registry& registry);

int run_capabilities(const Capabilities& args, const model_access::Registry& registry);
int run_transcribe(const Transcribe& args, const model_access::Registry& registry);

}  // namespace virodada_transcriber
