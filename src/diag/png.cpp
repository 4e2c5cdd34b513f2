/*
 * Checks that the pixel buffer matches the stated size, then calls libpng twice: once to learn the
 * output length, once to encode into a string of that length.
 */
#include "diag/png.hpp"

#include <png.h>

#include <cstring>
#include <limits>

namespace virodada::diag {

Result<std::string> encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
    if (width == 0 || height == 0) return fail("image has no pixels");
    const uint64_t stride = uint64_t{width} * 4;
    // A 2x3 image has a stride of 8 and must bring exactly 24 bytes. The stride must also fit
    // libpng's signed 32-bit row step.
    if (stride > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) || rgba.size() != stride * height) {
        return failf("image of {}x{} needs {} bytes of RGBA, got {}", width, height, stride * height, rgba.size());
    }
    // The simplified API reports errors in the image record instead of
    // jumping out of our stack frame.
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    const auto row = static_cast<png_int_32>(stride);
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), row, nullptr)) {
        std::string why = image.message;
        png_image_free(&image);
        return failf("encode PNG: {}", why);
    }
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), row, nullptr)) {
        std::string why = image.message;
        png_image_free(&image);
        return failf("encode PNG: {}", why);
    }
    // The second call sets size to the bytes it wrote, so the string is cut to match.
    out.resize(size);
    return out;
}

}  // namespace virodada::diag
