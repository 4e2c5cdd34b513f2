/*
 * Builds the options the root window opens with and computes the application icon pixel by pixel.
 * The icon needs no image file: each pixel centre gets a signed distance to a rounded square and
 * to a disc, coverage turns each distance into a 0 to 1 share, and the two shares become alpha and
 * colour. The window options take the icon at its default size.
 */
#include "app/native/native.hpp"

#include <algorithm>
#include <cmath>

#include "chrome/chrome.hpp"

namespace virodada::app::native {

namespace {

struct Rgb {
    float r, g, b;
};
constexpr Rgb kBase{14, 14, 16};          // the palette's base
constexpr Rgb kDeepAccent{176, 42, 48};   // the record disc at rest
constexpr float kCornerShare = 0.22f;     // corner radius over the side
constexpr float kDiscShare = 0.30f;       // disc radius over the side

// Coverage of a pixel by a shape given its signed distance (negative
// inside), over one pixel of soft edge.
float coverage(float distance) { return std::clamp(0.5f - distance, 0.f, 1.f); }

// The corner circles' centres sit at half - radius on both axes. For side 256, half is 128 and
// radius 56.32: the pixel at (127.5, 0.5) gives -0.5 and full coverage, the corner pixel at
// (127.5, 127.5) about 22.6 and none.
float rounded_square_distance(float x, float y, float half, float radius) {
    float qx = std::fabs(x) - (half - radius), qy = std::fabs(y) - (half - radius);
    float outside = std::hypot(std::max(qx, 0.f), std::max(qy, 0.f));
    return outside + std::min(std::max(qx, qy), 0.f) - radius;
}

}  // namespace

desktop::WindowOptions options(std::string_view title, bool start_hidden) {
    return {
        .title = std::string(title),
        .app_id = std::string(chrome::kAppId),
        .app_instance = "virodada",
        .size = kInnerSize,
        .min_size = kMinInnerSize,
        .transparent = true,
        .decorated = true,
        .resizable = false,
        .visible = !start_hidden,
        .clear_colour = {0.f, 0.f, 0.f, 0.f},
        .icon = icon(),
    };
}

desktop::Icon icon(int side) {
    side = std::max(side, 1);
    desktop::Icon out{side, side, std::vector<uint8_t>(size_t(side) * side * 4)};
    float half = side / 2.f;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            float px = x + 0.5f - half, py = y + 0.5f - half;
            float square = coverage(rounded_square_distance(px, py, half, kCornerShare * side));
            float disc = coverage(std::hypot(px, py) - kDiscShare * side);
            // At disc 0.5 the red byte is 14 + 162 * 0.5 = 95.
            auto mix = [&](float base, float accent) { return uint8_t(std::lround(base + (accent - base) * disc)); };
            uint8_t* p = &out.rgba[(size_t(y) * side + x) * 4];
            p[0] = mix(kBase.r, kDeepAccent.r);
            p[1] = mix(kBase.g, kDeepAccent.g);
            p[2] = mix(kBase.b, kDeepAccent.b);
            // Alpha comes from the square alone; the colours are not multiplied by it.
            p[3] = uint8_t(std::lround(255 * square));
        }
    }
    return out;
}

}  // namespace virodada::app::native
