#pragma once
// One converted camera frame and the stamp of the camera session that made
// it, and the one rule that turns a point of the mirrored picture back into
// the camera's own view, for aiming.

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace virodada::bubble::frame {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// Packed 8-bit RGB, rows top to bottom without padding.
struct RgbImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> data;

    RgbImage() = default;
    RgbImage(uint32_t w, uint32_t h) : width(w), height(h), data(size_t(w) * h * 3) {}
    RgbImage(uint32_t w, uint32_t h, std::vector<uint8_t> bytes) : width(w), height(h), data(std::move(bytes)) {}
    bool empty() const { return width == 0 || height == 0 || data.size() < size_t(width) * height * 3; }
    uint8_t* row(uint32_t y) { return data.data() + size_t(y) * width * 3; }
    const uint8_t* row(uint32_t y) const { return data.data() + size_t(y) * width * 3; }
};

// Raised by every camera restart; results stamped with an older value are
// dropped.
using Generation = uint64_t;

// A camera sample, already mirrored left to right so the bubble reads like a
// mirror.
struct CameraFrame {
    RgbImage image;
    Instant captured_at{};
    Generation generation = 0;
};

struct Point {
    float x = 0;
    float y = 0;
    bool operator==(const Point&) const = default;
};

// A point of a mirrored frame (normalised, origin top left) as the camera
// itself sees it. Everything that steers the camera works in the camera's
// view: the subject on the right of the mirrored bubble stands on the
// camera's left.
Point camera_view(Point mirrored);

// How far the subject (in the camera's view) lies from the picture's centre,
// each axis in -0.5..0.5: positive x means the subject is to the camera's
// right, so the camera pans toward positive values to follow it; positive y
// means below the centre.
Point aim_offset(Point camera_view_subject);

// Raises the calling camera thread (capture, effects, vision) above other
// work, as far as the system lets this user; a refusal is said once on
// standard error ("virodada: camera worker QoS: …") and the thread goes on.
void prioritize_camera();

}  // namespace virodada::bubble::frame
