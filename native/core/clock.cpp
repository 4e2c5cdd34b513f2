/*
 * Reads the monotonic system clock as a single nanosecond count and shares one instance, created
 * on first use.
 */
#include "native/core/clock.hpp"

#include <time.h>

namespace virodada::media {

int64_t MonotonicClock::now_ns() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::shared_ptr<const Clock> host_clock() {
    static const auto clock = std::make_shared<MonotonicClock>();
    return clock;
}

}  // namespace virodada::media
