#pragma once
// The command table of the `virodada` program and the mapping of every
// outcome to what is printed and to the exit status.

#include <CLI/CLI.hpp>

#include "cli/pair.hpp"
#include "cli/paired_pipe.hpp"
#include "cli/record.hpp"
#include "cli/serve.hpp"
#include "persona/worker/worker.hpp"
#include "session/engine.hpp"
#include "transcript/model_setup/model_setup.hpp"

namespace virodada::cli {

enum class Cmd { None, SpeechModel, Record, Serve, Pair, PersonaWorker, PairedPipe };

// The typed result of one parse.
struct Parsed {
    Cmd cmd = Cmd::None;
    model_setup::Args speech_model;
};

// The `record` options as the parser leaves them.
struct RecordOptions {
    std::optional<std::string> out;
    uint64_t secs = 8;
    bool no_mic = false;
    bool system_audio = false;
    std::optional<std::string> stream_url;
    std::optional<std::string> stream_key_file;
    std::optional<std::string> remote;
    std::optional<double> remote_from;
    std::optional<double> remote_until;
    bool synthetic_bubble = false;
    std::vector<std::string> switch_;
    std::optional<double> pause_from;
    std::optional<double> pause_until;
};

// The parser's command description with the whole table; values are written
// into `out` by the parse.
struct Cli {
    CLI::App app{"Virodada", "virodada"};
    Parsed parsed;
    static std::unique_ptr<Cli> command();

    CLI::App* speech_model = nullptr;
    CLI::App* record = nullptr;
    RecordOptions record_options;
    CLI::App* serve = nullptr;
    ServeOptions serve_options;
    CLI::App* pair = nullptr;
    PairOptions pair_options;
    PairedPipeOptions paired_pipe_options;
    persona::render::WorkerArgs persona_worker;
    std::string store_text;
    std::string directory_text;
};

// What tests may put in place of the production settings.
struct Hooks {
    virodada_transcript_models::StoreOptions store;
    // The recording engine of a take; none in a build without one.
    std::function<std::unique_ptr<session::Engine>()> engine;
    // The window application started without a subcommand; none in a build
    // without one.
    std::function<Result<void>()> app;
};

// Parses the arguments, runs the command and gives the exit status.
int main(int argc, char** argv, const Hooks& hooks = {});

}  // namespace virodada::cli
