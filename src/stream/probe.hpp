#pragma once
// The connection test of the stream settings: a short publisher run without
// frames that succeeds at the first "live" status.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "stream/config.hpp"

namespace virodada::stream::probe {

struct Connected {
    std::optional<uint64_t> rtt_ms;
    bool operator==(const Connected&) const = default;
};
struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
};
using Probe = std::variant<Connected, Failed>;

// Waits for the publisher's statuses in slices of at most 100 ms, so a set
// `cancel` ends the test within that time.
Probe run(StreamConfig config, std::chrono::milliseconds limit, std::shared_ptr<std::atomic<bool>> cancel);

// "Connected", "Connected (12 ms)" or "Could not stream: …".
std::string text(const Probe& p);

}  // namespace virodada::stream::probe
