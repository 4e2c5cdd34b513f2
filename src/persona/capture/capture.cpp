/*
 * Maps a bubble's square from screen points to encoded pixels, using one scale for both axes and
 * centring the source in the canvas.
 */
#include "persona/capture/capture.hpp"

#include <cmath>
#include <limits>

namespace virodada::persona::capture {

std::optional<CanvasRect> Projection::place(const Bubble& b, Instant now) const {
    // A bubble renewed after `now` was read counts as brand new instead of getting a negative age.
    auto age = now > b.at ? now - b.at : Instant::duration::zero();
    if (age > std::chrono::seconds(1)) return std::nullopt;
    for (double v : {b.x, b.y, b.size, source.left, source.top, source.width, source.height}) {
        if (!std::isfinite(v)) return std::nullopt;
    }
    if (!(source.width > 0) || !(source.height > 0) || !(b.size > 0) || canvas.width == 0 || canvas.height == 0) {
        return std::nullopt;
    }
    double W = canvas.width, H = canvas.height;
    // The smaller ratio fits the whole source. A 1000x500 source in a 1000x1000 canvas gives 1,
    // with 250 pixels left above and below.
    double r = std::min(W / source.width, H / source.height);
    // std::round rounds halves away from zero.
    double left = std::round((b.x - source.left) * r + (W - source.width * r) * 0.5);
    double top = std::round((b.y - source.top) * r + (H - source.height * r) * 0.5);
    double side = std::max(std::round(b.size * r), 1.0);
    if (!(left + side > 0) || !(top + side > 0) || !(left < W) || !(top < H)) return std::nullopt;
    constexpr double kMin = std::numeric_limits<int32_t>::min();
    constexpr double kMax = std::numeric_limits<int32_t>::max();
    if (left < kMin || top < kMin || side > kMax) return std::nullopt;
    // Canvas sizes are unsigned, so a position inside the frame can still exceed int32_t, and
    // casting such a double would be undefined.
    auto to_i32 = [&](double v) { return v > kMax ? std::numeric_limits<int32_t>::max() : int32_t(v); };
    int32_t s = int32_t(side);
    return CanvasRect{to_i32(left), to_i32(top), s, s};
}

}  // namespace virodada::persona::capture
