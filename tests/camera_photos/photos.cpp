/*
 * Loads sample photographs as raw RGB bytes by running ffprobe and ffmpeg, and composes test
 * pictures from them by pasting, joining and mirroring. Pixels are three bytes each in rows
 * without padding, and every function returns a new picture.
 */
#include "camera_photos/photos.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/sys/child.hpp"

namespace vd_camera_test {

namespace {
constexpr const char* kData = "/usr/lib/python3/dist-packages/skimage/data/";
}

std::optional<Rgb> photo(const std::string& name, const std::string& filter) {
    // A name without a dot gets ".png"; one with a dot is used as it is.
    std::string file = std::string(kData) + name + (name.find('.') == std::string::npos ? ".png" : "");
    // "null" is ffmpeg's pass-through filter, so the commands below need no special case for an
    // empty filter.
    std::string vf = filter.empty() ? "null" : filter;
    // Raw output carries no dimensions, so the size is asked for first, with the filter applied
    // because it may scale the picture.
    auto size =
        virodada::sys::run_to_completion({"ffprobe", "-v", "error", "-f", "lavfi", "-i", "movie=" + file + "," + vf,
                                          "-show_entries", "stream=width,height", "-of", "csv=p=0"});
    if (!size || !size->status.success()) return std::nullopt;
    unsigned w = 0, h = 0;
    if (std::sscanf(size->out.c_str(), "%u,%u", &w, &h) != 2 || w == 0 || h == 0) return std::nullopt;
    auto raw = virodada::sys::run_to_completion(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-vf", vf, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    // Demanding the exact byte count rejects truncated output; size_t keeps the product from
    // overflowing 32 bits.
    if (!raw || !raw->status.success() || raw->out.size() != size_t(w) * h * 3) return std::nullopt;
    Rgb out{w, h, std::vector<uint8_t>(raw->out.begin(), raw->out.end())};
    return out;
}

Rgb pasted(const Rgb& image, uint32_t width, uint32_t height, uint32_t x, uint32_t y, uint8_t grey) {
    Rgb out{width, height, std::vector<uint8_t>(size_t(width) * height * 3, grey)};
    for (uint32_t r = 0; r < image.height && y + r < height; ++r) {
        // Clips at the right edge: 40 pixels pasted at x = 90 into a width of 100 copy only 10.
        // The comparison keeps the unsigned subtraction from wrapping.
        uint32_t n = std::min(image.width, width > x ? width - x : 0);
        std::memcpy(&out.data[(size_t(y + r) * width + x) * 3], &image.data[size_t(r) * image.width * 3],
                    size_t(n) * 3);
    }
    return out;
}

Rgb side_by_side(const Rgb& a, const Rgb& b) {
    // The canvas is black and as tall as the taller picture, so the shorter one has black below
    // it.
    Rgb out = pasted(a, a.width + b.width, std::max(a.height, b.height), 0, 0, 0);
    for (uint32_t r = 0; r < b.height; ++r)
        std::memcpy(&out.data[(size_t(r) * out.width + a.width) * 3], &b.data[size_t(r) * b.width * 3],
                    size_t(b.width) * 3);
    return out;
}

// Whole pixels are moved, so red, green and blue keep their order. Reading from the untouched
// input avoids picking up pixels already overwritten.
Rgb mirrored(const Rgb& image) {
    Rgb out = image;
    for (uint32_t r = 0; r < image.height; ++r)
        for (uint32_t c = 0; c < image.width; ++c)
            std::memcpy(&out.data[(size_t(r) * image.width + c) * 3],
                        &image.data[(size_t(r) * image.width + image.width - 1 - c) * 3], 3);
    return out;
}

}  // namespace vd_camera_test
