#pragma once
// One run of the speech-to-text helper: started in a process group of its
// own, its output checked line by line as it arrives, the tail of its
// standard error kept, stopped when the job is cancelled or gives way, and
// its end classified.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "base/sys/child.hpp"
#include "transcript/protocol/protocol.hpp"

namespace virodada::transcript::child {

namespace fs = std::filesystem;

enum class StopState : uint8_t { Idle = 0, Cancel = 1, Defer = 2 };

// The stop state shared by a job and its helper run; the first request wins.
class CancelToken {
public:
    static std::shared_ptr<CancelToken> make() { return std::make_shared<CancelToken>(); }
    void request(StopState s) {
        uint8_t idle = 0;
        state_.compare_exchange_strong(idle, uint8_t(s), std::memory_order_acq_rel);
        flag_.store(true, std::memory_order_release);
    }
    StopState state() const { return StopState(state_.load(std::memory_order_acquire)); }
    const std::atomic<bool>& flag() const { return flag_; }

private:
    std::atomic<uint8_t> state_{0};
    std::atomic<bool> flag_{false};
};

namespace outcome {
struct Completed {
    int64_t duration_us = 0;
    uint32_t segment_count = 0;
    bool no_speech = false;
};
struct Failed {
    std::string code, message;
    bool retryable = false;
};
struct Cancelled {
    bool deferred = false;
};
struct Broken {
    std::string message;
};
struct NotStarted {
    std::string message;
};
}  // namespace outcome

using ChildOutcome = std::variant<outcome::Completed, outcome::Failed, outcome::Cancelled, outcome::Broken,
                                  outcome::NotStarted>;

using OnEvent = std::function<void(const protocol::Event&)>;

// Runs `program transcribe --request <request> --jsonl` until it has ended
// and been reaped; `pins` are what a native stream must name.
Result<ChildOutcome> run(const fs::path& program, const fs::path& request, const OnEvent& on_event,
                         const CancelToken& token, const protocol::Pins& pins);

// "exit N", "signal N" or "an unknown status".
std::string describe(const sys::ExitStatus& status);

}  // namespace virodada::transcript::child
