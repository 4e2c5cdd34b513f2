#include "platform/capture/capture.hpp"

#include <time.h>

namespace virodada::capture {

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace virodada::capture
