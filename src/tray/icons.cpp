/*
 * Draws both icons pixel by pixel from signed distance shapes. Each pixel centre is measured
 * against the camera and, while recording, the dot; the distance becomes an edge coverage, and the
 * coverages are blended as colour layers onto a transparent pixel. The result is rounded to bytes
 * at the end.
 */
#include "tray/icons.hpp"

#include <algorithm>
#include <cmath>

namespace virodada::tray {

namespace {

// Signed distances in icon pixels: negative inside.
float rounded_box(float x, float y, float cx, float cy, float hw, float hh, float r) {
    // The box is shrunk by r on each side and the distance to it reduced by r again, which rounds
    // the corners.
    const float qx = std::abs(x - cx) - hw + r, qy = std::abs(y - cy) - hh + r;
    return std::hypot(std::max(qx, 0.f), std::max(qy, 0.f)) + std::min(std::max(qx, qy), 0.f) - r;
}

float circle(float x, float y, float cx, float cy, float r) { return std::hypot(x - cx, y - cy) - r; }

float camera(float x, float y) {
    const float body = rounded_box(x, y, 16, 18.5f, 13, 8.5f, 3);
    const float bump = rounded_box(x, y, 16, 9, 4.5f, 2.5f, 1);
    const float lens_ring = std::abs(circle(x, y, 16, 18.5f, 4.75f)) - 1.25f;
    // The minimum joins body and bump; the maximum with the negated ring cuts a gap between radii
    // 3.5 and 6. At the lens centre the ring distance is 4.75 - 1.25 = 3.5, so the result is -3.5
    // and the middle stays filled.
    return std::max(std::min(body, bump), -lens_ring);
}

float record_dot(float x, float y) { return circle(x, y, 27, 5, 4); }

// An edge through the pixel centre gives 0.5; half a pixel further in gives 1, half a pixel out 0.
float coverage(float distance) { return std::clamp(0.5f - distance, 0.f, 1.f); }

struct Rgb {
    float r, g, b;
};

// "Over" compositing of one straight-alpha layer onto a pixel.
void over(float* px, Rgb c, float a) {
    const float out_a = a + px[3] * (1 - a);
    // Two transparent layers would otherwise divide by zero below.
    if (out_a <= 0) return;
    const float* in[3] = {&c.r, &c.g, &c.b};
    for (int i = 0; i < 3; ++i) px[i] = (*in[i] * a + px[i] * px[3] * (1 - a)) / out_a;
    px[3] = out_a;
}

Icon draw(bool recording) {
    constexpr float kRim = 1.25f;
    constexpr Rgb kRimColour{32, 32, 32}, kGlyph{240, 240, 240}, kDot{230, 40, 40};
    Icon icon{kIconSize, kIconSize, std::vector<uint8_t>(kIconSize * kIconSize * 4)};
    for (int row = 0; row < kIconSize; ++row) {
        for (int col = 0; col < kIconSize; ++col) {
            const float x = col + 0.5f, y = row + 0.5f;
            float px[4] = {0, 0, 0, 0};
            // Subtracting kRim grows the shape by that width, so the rim must be laid down before
            // the glyph that covers its inside.
            over(px, kRimColour, coverage(camera(x, y) - kRim));
            over(px, kGlyph, coverage(camera(x, y)));
            if (recording) {
                over(px, kRimColour, coverage(record_dot(x, y) - kRim));
                over(px, kDot, coverage(record_dot(x, y)));
            }
            uint8_t* out = &icon.rgba[(row * kIconSize + col) * 4];
            for (int i = 0; i < 3; ++i) out[i] = static_cast<uint8_t>(std::lround(px[i]));
            out[3] = static_cast<uint8_t>(std::lround(px[3] * 255));
        }
    }
    return icon;
}

}  // namespace

Icon idle_icon() { return draw(false); }
Icon recording_icon() { return draw(true); }

}  // namespace virodada::tray
