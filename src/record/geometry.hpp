#pragma once
// State the take shares with its delivery threads and its remote capture.

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/capture/capture.hpp"

namespace virodada::record {

// A value shared with the delivery threads behind its own mutex, held only
// to copy or replace it.
template <class T>
class Shared {
public:
    Shared() = default;
    explicit Shared(T v) : value_(std::move(v)) {}
    T get() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    void set(T v) {
        std::lock_guard lock(mu_);
        value_ = std::move(v);
    }
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mu_);
        return f(value_);
    }

private:
    mutable std::mutex mu_;
    T value_{};
};

struct RemoteRect {
    float x = 0, y = 0, w = 0, h = 0;
    bool operator==(const RemoteRect&) const = default;
};

// Where the recorded region lies on screen, for the remote capture's
// bubble sender.
struct BubbleGeometry {
    std::vector<capture::Rect> displays;  // global points
    capture::Rect region;                 // global points
    uint32_t canvas_width = 0, canvas_height = 0;
    uint32_t output_width = 0, output_height = 0;
    uint32_t flags = 0;
    // Where the shared computer shows its preview of the bubble, as
    // fractions of its display; set by a running remote capture.
    std::optional<RemoteRect> remote_rect;
};

}  // namespace virodada::record
