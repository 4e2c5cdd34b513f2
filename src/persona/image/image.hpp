#pragma once
// Packed 8-bit RGB pictures as the persona render moves them: 3 bytes a
// pixel, each row right after the previous one.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace virodada::persona {

struct RgbImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> data;

    RgbImage() = default;
    RgbImage(uint32_t w, uint32_t h) : width(w), height(h), data(size_t(w) * h * 3, 0) {}
    uint8_t* at(uint32_t x, uint32_t y) { return data.data() + (size_t(y) * width + x) * 3; }
    const uint8_t* at(uint32_t x, uint32_t y) const { return data.data() + (size_t(y) * width + x) * 3; }
};

// `v` rounded half away from zero, as std::round does, and held to 0..255
// (0 for not a number). Written out because std::round is a library call
// here, and a frame rounds a few million values.
inline uint8_t round_to_byte(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    auto whole = uint32_t(v);
    // Exact: `v` and its whole part lie within a factor of two of each other.
    return uint8_t(whole + uint32_t(v - float(whole) >= 0.5f));
}

// `round_to_byte(std::clamp(v, 0, 1) * 255)` of each of `count` values:
// how a model's picture in 0…1 becomes bytes, a few hundred thousand values
// a frame.
void unit_to_bytes(const float* values, uint8_t* bytes, size_t count);

// Resized with a triangle (bilinear) filter whose support widens with the
// reduction, so a shrunk picture averages every source pixel it covers.
RgbImage resize_triangle(const RgbImage& image, uint32_t width, uint32_t height);

}  // namespace virodada::persona
