#pragma once
// The `serve` command's wrapper: checks the option values the parser
// cannot, runs `serve::run` and reports its outcome the way the host reads
// it (presence event lines on standard error) with the exit status.

#include <cstdint>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace virodada::cli {

struct ServeOptions {
    bool list_displays = false;
    bool grant = false;
    std::optional<uint64_t> display;
    uint32_t fps = 30;
    std::optional<uint32_t> bitrate_kbit;
    std::optional<std::string> encoder;
    bool test_pattern = false;
    std::optional<std::string> max_size;
    std::optional<uint32_t> owner_pid;
};

// Adds the subcommand and its options to the command table.
CLI::App* add_serve_command(CLI::App& app, ServeOptions& options);

// `list_displays` is set when --list-displays or --grant was given.
int cli_serve(const ServeOptions& options);

}  // namespace virodada::cli
