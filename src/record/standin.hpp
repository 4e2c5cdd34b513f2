#pragma once
// STAND-IN for the remote capture, which this build does not have yet. It
// keeps the names and shapes its real counterpart will have, so wiring the
// real part in is a change of this file alone: `remote::RemoteTarget`,
// `remote::RemoteFailure`; a take that asks for another computer fails
// with a clear message. (The live stream's session stand-in lives with the
// stream feed, in stream/session.hpp.)

#include <cstdint>
#include <optional>
#include <string>

namespace virodada::remote {

struct RemoteTarget {
    std::string machine_name;
    std::string machine_label;
    std::string ssh;
    std::string display_label;
    std::optional<std::string> remote_bin;
    std::optional<std::string> paired;
    uint64_t display_index = 0;
};

struct RemoteFailure {
    std::string machine_name;
    std::string machine_label;
    std::string message;
    bool operator==(const RemoteFailure&) const = default;
};

inline constexpr const char* kRemoteUnavailable = "Recording another computer is not available in this build yet.";

}  // namespace virodada::remote
