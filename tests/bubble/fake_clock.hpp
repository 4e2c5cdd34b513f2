#pragma once
// A monotonic clock the test moves by hand, readable from any thread.

#include <atomic>
#include <chrono>
#include <memory>

#include "bubble/frame/frame.hpp"

namespace vd_bubble_test {

using virodada::bubble::frame::Instant;

class FakeClock {
public:
    // Starts well after the clock's epoch so "4 s ago" is still a time.
    FakeClock() : ns_(std::make_shared<std::atomic<int64_t>>(int64_t(100e9))) {}
    Instant now() const { return Instant(std::chrono::nanoseconds(ns_->load())); }
    void advance(std::chrono::nanoseconds d) const { ns_->fetch_add(d.count()); }
    void advance_s(double s) const { advance(std::chrono::nanoseconds(int64_t(s * 1e9))); }
    std::function<Instant()> fn() const {
        return [ns = ns_] { return Instant(std::chrono::nanoseconds(ns->load())); };
    }

private:
    std::shared_ptr<std::atomic<int64_t>> ns_;
};

}  // namespace vd_bubble_test
