#pragma once
// The host clock every capture source stamps its samples with. Injectable so
// tests can move time by hand (a pause of exactly two seconds, a finish three
// seconds after the last frame).

#include <atomic>
#include <cstdint>
#include <memory>

namespace virodada::media {

class Clock {
public:
    virtual ~Clock() = default;
    // CLOCK_MONOTONIC nanoseconds (or a test's stand-in for them).
    virtual int64_t now_ns() const = 0;
};

class MonotonicClock final : public Clock {
public:
    int64_t now_ns() const override;
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
public:
    explicit ManualClock(int64_t start_ns = 0) : now_(start_ns) {}
    int64_t now_ns() const override { return now_.load(); }
    void set_ns(int64_t ns) { now_.store(ns); }
    void advance_ns(int64_t ns) { now_.fetch_add(ns); }

private:
    std::atomic<int64_t> now_;
};

// The process-wide monotonic clock.
std::shared_ptr<const Clock> host_clock();

}  // namespace virodada::media
