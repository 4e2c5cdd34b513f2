#pragma once
// The command table of the `virodada` program and the mapping of every
// outcome to what is printed and to the exit status.

#include <CLI/CLI.hpp>

#include "model_setup/model_setup.hpp"

namespace virodada::cli {

enum class Cmd { None, SpeechModel };

// The typed result of one parse.
struct Parsed {
    Cmd cmd = Cmd::None;
    model_setup::Args speech_model;
};

// The parser's command description with the whole table; values are written
// into `out` by the parse.
struct Cli {
    CLI::App app{"Virodada", "virodada"};
    Parsed parsed;
    static std::unique_ptr<Cli> command();

    CLI::App* speech_model = nullptr;
    std::string store_text;
    std::string directory_text;
};

// What tests may put in place of the production settings.
struct Hooks {
    virodada_transcript_models::StoreOptions store;
};

// Parses the arguments, runs the command and gives the exit status.
int main(int argc, char** argv, const Hooks& hooks = {});

}  // namespace virodada::cli
