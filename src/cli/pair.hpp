#pragma once
// The `pair` command: pairing two computers from a terminal. `share` waits
// for one computer to pair with a code, `with` pairs with a computer showing
// one, `list` and `remove` work on the paired-computers store, `nearby`
// lists the computers sharing on this network.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace CLI {
class App;
}

namespace virodada::cli {

struct PairOptions {
    enum class Sub { Share, With, List, Nearby, Remove } sub = Sub::List;
    uint64_t share_wait = 120;
    std::optional<uint16_t> port;
    uint64_t nearby_wait = 3;
    std::string address;
    std::string code;
    std::string computer;
};

// Adds the subcommand, its five subcommands and their options.
CLI::App* add_pair_command(CLI::App& app, PairOptions& options);

Result<void> cli_pair(const PairOptions& options);

}  // namespace virodada::cli
