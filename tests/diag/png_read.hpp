#pragma once
// Decodes a PNG file back to RGBA with libpng, to check what was written.

#include <png.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "diag/writer.hpp"

namespace vd_test {

inline std::optional<virodada::diag::Image> read_png(const std::filesystem::path& p) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, p.c_str())) return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    virodada::diag::Image out{image.width, image.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

// A small image whose pixels depend on `seed`, so every frame differs.
inline virodada::diag::Image test_image(uint32_t w, uint32_t h, uint8_t seed) {
    virodada::diag::Image img{w, h, std::vector<uint8_t>(size_t{w} * h * 4)};
    for (size_t i = 0; i < img.rgba.size(); ++i) img.rgba[i] = static_cast<uint8_t>(i * 7 + seed);
    return img;
}

}  // namespace vd_test
