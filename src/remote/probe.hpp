#pragma once
// Asks one remote machine which displays it can share: runs its own
// `serve --list-displays` (over ssh) and reads the answer, within 5 s. Also
// the plain words for the failure texts that machine rows and notices show.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sys/child.hpp"
#include "config/config.hpp"

namespace virodada::machines::probe {

struct RemoteDisplay {
    std::string label;
    uint64_t index = 0;
    uint32_t width = 0, height = 0;
    bool operator==(const RemoteDisplay&) const = default;
};

// The kinds of the three errors callers tell apart.
inline constexpr std::string_view kNeedsGrantKind = "remote-needs-grant";
inline constexpr std::string_view kTimeoutKind = "remote-list-timeout";
inline constexpr std::string_view kCommandKind = "remote-list-command";
// Said when the remote ends with the needs-grant status but gives no
// reason of its own (its message is what callers show otherwise).
inline constexpr std::string_view kNeedsGrantText = "Virodada there cannot reach a desktop to share";
// How long serve's own reason may be when it is passed on.
inline constexpr size_t kGrantMessageLimit = 400;
inline constexpr std::string_view kTimeoutText = "no answer within 5 s";
inline constexpr std::string_view kCommandFailed = "display list failed";
inline constexpr std::chrono::milliseconds kDeadline{5000};

// The command-line error's line ("" when the listing printed nothing), or
// nothing for another error.
std::optional<std::string> command_line_of(const Error& e);

// Blocking; runs on a probe thread. A paired machine is asked through this
// program's paired-pipe, an ssh machine over ssh.
Result<std::vector<RemoteDisplay>> list_remote_displays(const config::Machine& machine,
                                                        std::chrono::milliseconds deadline = kDeadline);

// Runs `argv` as the listing command and reads its answer: both pipes are
// drained while waiting, so a large answer cannot hold the child.
Result<std::vector<RemoteDisplay>> run_listing(const std::vector<std::string>& argv,
                                               std::chrono::milliseconds deadline = kDeadline);

// The displays of a successful answer. Only the last non-empty line is the
// answer: a login shell's profile may print before it.
Result<std::vector<RemoteDisplay>> parse_answer(std::string_view stdout_text);

std::string unreachable_plain_words(std::string_view message);
std::string first_nonempty_stderr_line(std::string_view bytes);
// The first non-empty line, trimmed and cut after `limit` characters.
std::string first_line(std::string_view bytes, size_t limit);
// The message of the last needs-grant event in serve's error output, as one
// line of at most kGrantMessageLimit characters; empty when there is none.
std::string needs_grant_message(std::string_view stderr_bytes);

}  // namespace virodada::machines::probe
