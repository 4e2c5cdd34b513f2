#pragma once
// Real photographs for the camera tests and benchmark, decoded at run time
// from Debian's python3-skimage data with ffmpeg; none is kept in the tree.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vd_camera_test {

struct Rgb {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> data;  // packed RGB, first row at the top
};

// skimage's picture `name` ("astronaut", "coffee", "rocket.jpg"; ".png" when
// no extension is given), optionally scaled by
// ffmpeg's `filter` (e.g. "scale=360:360"); none when it cannot be decoded.
std::optional<Rgb> photo(const std::string& name, const std::string& filter = "");

// `a` and `b` side by side on one canvas (heights may differ; the rest is black).
Rgb side_by_side(const Rgb& a, const Rgb& b);

// `image` pasted at (x, y) onto a `width` × `height` canvas filled with `grey`.
Rgb pasted(const Rgb& image, uint32_t width, uint32_t height, uint32_t x, uint32_t y, uint8_t grey = 40);

// Left and right swapped, as the camera session hands frames on.
Rgb mirrored(const Rgb& image);

}  // namespace vd_camera_test
