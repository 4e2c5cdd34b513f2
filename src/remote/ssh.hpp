#pragma once
// The `ssh` argument lists that run this program on another computer: a
// short POSIX shell snippet finds the program there (a fixed list of places
// plus the path configured for the machine) and runs it with our arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace virodada::remote_ssh {

inline constexpr std::string_view kNotInstalled = "virodada is not installed on this machine";

struct MaxSize {
    uint32_t width = 0, height = 0;
};

// Single-quoted for the remote shell, whatever the text holds.
std::string quote(std::string_view text);

// The snippet the remote login shell runs.
std::string search_snippet();

// A login ssh would take as anything but a destination is refused: a
// leading "-" (an option such as -oProxyCommand=… runs a local command),
// white space or control characters.
Result<void> check_login(std::string_view login);

// The arguments after "ssh": options, `extra`, the login, "--" and the
// remote command as one argument.
Result<std::vector<std::string>> ssh_virodada_argv(std::string_view login, const std::optional<std::string>& remote_bin,
                                                   const std::vector<std::string>& extra,
                                                   const std::vector<std::string>& args);

Result<std::vector<std::string>> stream_display_ssh_argv(std::string_view login,
                                                         const std::optional<std::string>& remote_bin,
                                                         uint64_t display, uint32_t fps, uint32_t owner_pid,
                                                         bool test_pattern, std::optional<MaxSize> max_size);

Result<std::vector<std::string>> list_displays_ssh_argv(std::string_view login,
                                                        const std::optional<std::string>& remote_bin);

// The remote parser's complaint about an argument it does not know: an
// older version runs there.
bool is_usage_line(std::string_view line);

}  // namespace virodada::remote_ssh
