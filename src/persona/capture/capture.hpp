#pragma once
// The camera bubble as the recorder sees it during a take: the slot in which
// the bubble window publishes its current placement and picture, and the
// projection that maps that placement from screen points into pixels of the
// encoded video.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace virodada::persona::capture {

using Instant = std::chrono::steady_clock::time_point;

// 8-bit RGBA pixels, rows without gaps.
struct Image {
    std::vector<uint8_t> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
};

// One published placement. Copying shares the picture.
struct Bubble {
    double x = 0;     // left edge on screen, points
    double y = 0;     // top edge on screen, points
    double size = 0;  // side of the square bubble, points
    std::shared_ptr<const Image> image;
    Instant at{};     // when the window last renewed `image`
};

// A shared, mutex-guarded optional bubble. Copies of a slot are handles on
// the same value; a default-made slot is a new, empty one.
class BubbleSlot {
public:
    BubbleSlot() : state_(std::make_shared<State>()) {}

    void set(std::optional<Bubble> bubble) const {
        std::optional<Bubble> old;
        {
            std::lock_guard lock(state_->mu);
            old = std::exchange(state_->value, std::move(bubble));
        }
        // The previous picture is released outside the lock.
    }
    std::optional<Bubble> get() const {
        std::lock_guard lock(state_->mu);
        return state_->value;
    }
    bool same_slot(const BubbleSlot& other) const { return state_ == other.state_; }

private:
    struct State {
        std::mutex mu;
        std::optional<Bubble> value;
    };
    std::shared_ptr<State> state_;
};

// The bubble's square in the encoded picture; it overlaps the frame but is
// not clipped to it.
struct CanvasRect {
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const CanvasRect&) const = default;
};

struct Projection {
    struct Source {
        double left = 0, top = 0, width = 0, height = 0;  // global screen points
        bool operator==(const Source&) const = default;
    } source;
    struct Canvas {
        uint32_t width = 0, height = 0;  // encoded pixels
        bool operator==(const Canvas&) const = default;
    } canvas;

    // None for a placement older than one second, a malformed one, or one
    // that falls outside the frame.
    std::optional<CanvasRect> place(const Bubble& bubble, Instant now) const;

    bool operator==(const Projection&) const = default;
};

}  // namespace virodada::persona::capture
