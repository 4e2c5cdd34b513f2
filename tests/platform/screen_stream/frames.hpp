#pragma once
// The frames a capture stream delivered to a test's output, waited for
// with a deadline.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/screen_stream/screen_stream.hpp"

namespace vd_screen_stream_test {

inline constexpr auto kFrameLimit = std::chrono::seconds(20);

struct Frames {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<virodada::capture::VideoFrame> got;
    bool keep_pixels = true;  // false: pictures dropped, only the facts kept

    void add(const virodada::capture::VideoFrame& f) {
        std::lock_guard lock(mu);
        virodada::capture::VideoFrame k = f;
        if (!keep_pixels) {
            k.data = nullptr;
            k.storage.reset();
        }
        got.push_back(k);
        cv.notify_all();
    }
    bool wait_for(size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, kFrameLimit, [&] { return got.size() >= n; });
    }
    // A frame that arrived after the first `after`, its pixels kept.
    std::optional<virodada::capture::VideoFrame> after(size_t after) {
        if (!wait_for(after + 1)) return std::nullopt;
        std::lock_guard lock(mu);
        return got.back();
    }
    size_t size() {
        std::lock_guard lock(mu);
        return got.size();
    }
};

}  // namespace vd_screen_stream_test
