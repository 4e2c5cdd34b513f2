#pragma once
// The supervisor's sense of time. The program runs on the steady clock;
// tests put in a clock that skips the waits in which nothing but time can
// happen, so back-off, stalls and long sessions take milliseconds.

#include <chrono>
#include <ctime>
#include <memory>

namespace virodada_publisher::clock {

using TimePoint = std::chrono::steady_clock::time_point;
inline constexpr TimePoint kNoDeadline = TimePoint::max();
// A real wait of this length has no end but its event.
inline constexpr std::chrono::nanoseconds kForever = std::chrono::nanoseconds::max();

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() = 0;
    // How long to block, really, when waiting for an outside event (a frame,
    // the socket) until `deadline` (kNoDeadline: none). 0 or more; kForever
    // for no deadline.
    virtual std::chrono::nanoseconds idle_wait(TimePoint deadline) = 0;
};

std::shared_ptr<Clock> steady();

// The ppoll(2) form of a real wait: `ts` filled, or null for kForever.
inline const timespec* ppoll_timeout(std::chrono::nanoseconds wait, timespec& ts) {
    if (wait == kForever) return nullptr;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
    ts.tv_sec = static_cast<time_t>(secs.count());
    ts.tv_nsec = static_cast<long>((wait - secs).count());
    return &ts;
}

}  // namespace virodada_publisher::clock
