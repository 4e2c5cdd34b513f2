#pragma once
// The hidden `paired-pipe` command: this program standing in for a paired
// computer's `serve`, started by the host's remote capture and display
// probe only.

#include <string>

#include "base/error.hpp"

namespace CLI {
class App;
}

namespace virodada::cli {

struct PairedPipeOptions {
    std::string peer;
    std::string request;
};

CLI::App* add_paired_pipe_command(CLI::App& app, PairedPipeOptions& options);

// The exit status of the remote `serve`.
Result<int> cli_paired_pipe(const PairedPipeOptions& options);

}  // namespace virodada::cli
