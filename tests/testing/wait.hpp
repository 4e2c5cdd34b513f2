#pragma once
// Waiting in a test for something another process or thread does: checked
// every few milliseconds up to a deadline, never a fixed sleep.

#include <chrono>
#include <thread>

namespace vd_test {

// Whether `done()` held before `limit` passed.
template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace vd_test
