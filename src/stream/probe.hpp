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

#include "base/channel.hpp"
#include "base/error.hpp"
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

// A test running on its own thread "virodada-stream-test", which is never
// joined: its one result arrives on `result`; setting `cancel` ends it within
// 100 ms, its publisher killed.
struct Running {
    Channel<Probe>::Receiver result;
    std::shared_ptr<std::atomic<bool>> cancel;
};
Result<Running> start(StreamConfig config, std::chrono::milliseconds limit);

// "Connected", "Connected (12 ms)" or "Could not stream: …".
std::string text(const Probe& p);

}  // namespace virodada::stream::probe
