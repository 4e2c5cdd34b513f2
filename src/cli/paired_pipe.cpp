/*
 * Registers a hidden command and runs it by piping the request it reads to a peer.
 */
#include "cli/paired_pipe.hpp"

#include <CLI/CLI.hpp>

#include "paired/channel.hpp"

namespace virodada::cli {

// Parsing writes into `o` later, so it must outlive the parse.
CLI::App* add_paired_pipe_command(CLI::App& app, PairedPipeOptions& o) {
    auto* p = app.add_subcommand("paired-pipe");
    p->group("");  // hidden: the host starts it
    p->add_option("--peer", o.peer)->required()->type_name("PEER");
    p->add_option("--request", o.request)->required()->type_name("REQUEST");
    return p;
}

Result<int> cli_paired_pipe(const PairedPipeOptions& o) {
    // An unreadable request returns its error before the pipe starts.
    const auto request = TRY(paired_command::read_request(o.request));
    return paired::pipe(o.peer, request);
}

}  // namespace virodada::cli
