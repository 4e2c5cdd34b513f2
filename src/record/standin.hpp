#pragma once
// The remote display a take can switch to, and the first failure of its
// capture, as the session and the interface pass them around. The capture
// itself is record/remote.hpp.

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

}  // namespace virodada::remote
