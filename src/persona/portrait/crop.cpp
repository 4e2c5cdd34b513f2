/*
 * Finds the face in a picture through the native landmark detector, fits a rotated square window
 * around it and samples that window into a fixed-size image. Both ways of detecting share one
 * path, which checks the picture's size, calls the detector and passes its points to the geometry
 * step. That step can also run on bare points, and then no detector box is set. Centre and size
 * are in picture pixels and the axes are unit vectors at right angles, which the sampling relies
 * on.
 */
#include "persona/portrait/crop.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "native/landmarks/landmarks.hpp"

namespace virodada::persona::portrait::crop {

namespace {
constexpr uint32_t kMaxSide = 8192;
constexpr size_t kCapacity = 256;
constexpr float kSizeFactor = 2.3f;
constexpr float kMinSize = 16, kMaxSize = 16384;
}  // namespace

Result<FaceCrop> from_landmarks(const float* points, size_t count, const float* anchors) {
    if (count < 3) return fail("Invalid face landmarks");
    for (size_t i = 0; i < 2 * count; ++i)
        if (!std::isfinite(points[i])) return fail("Invalid face landmarks");
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(anchors[i])) return fail("Invalid face landmarks");
    // The anchors are the eye centre, then the mouth centre, so this vector points down the face.
    float dx = anchors[2] - anchors[0], dy = anchors[3] - anchors[1];
    float len = std::sqrt(dx * dx + dy * dy);
    // Anchors less than a pixel apart give no usable direction, and the division below needs a
    // length above zero.
    if (len < 1) return fail("Degenerate face landmarks");
    float vx = dx / len, vy = dy / len;
    // The down axis turned a quarter: an upright face with v = (0, 1) gets u = (1, 0), the default
    // axes of a FaceCrop.
    float ux = vy, uy = -vx;
    float a_min = INFINITY, a_max = -INFINITY, b_min = INFINITY, b_max = -INFINITY;
    for (size_t i = 0; i < count; ++i) {
        float px = points[2 * i], py = points[2 * i + 1];
        // Projects each point on the two axes, so the extents are measured along the tilted face
        // and not along the picture.
        float a = ux * px + uy * py, b = vx * px + vy * py;
        a_min = std::min(a_min, a);
        a_max = std::max(a_max, a);
        b_min = std::min(b_min, b);
        b_max = std::max(b_max, b);
    }
    // The longer extent decides: landmarks spanning 100 by 80 pixels give a window side of 230.
    float size = std::max(a_max - a_min, b_max - b_min) * kSizeFactor;
    // Written as a negated range so that a size that is not a number fails too.
    if (!(size >= kMinSize && size <= kMaxSize)) return fail("Face is too small or crop is invalid");
    // The centre moves an eighth of the side towards the eyes, 28.75 pixels for a side of 230,
    // which leaves more room above the landmarks than below.
    float ac = (a_min + a_max) / 2, bc = (b_min + b_max) / 2 - size / 8;
    FaceCrop c;
    c.centre[0] = ac * ux + bc * vx;
    c.centre[1] = ac * uy + bc * vy;
    c.axes[0] = ux;
    c.axes[1] = uy;
    c.axes[2] = vx;
    c.axes[3] = vy;
    c.size = size;
    return c;
}

namespace {

Result<FaceCrop> find(const RgbImage& image, const float* near) {
    if (image.width < 1 || image.height < 1 || image.width > kMaxSide || image.height > kMaxSide)
        return fail("Unsupported persona image dimensions");
    // Two floats a point; the capacity handed to the detector counts points, not floats.
    std::vector<float> points(kCapacity * 2);
    float anchors[4] = {};
    std::array<float, 4> box{};
    int32_t n = vd_persona_landmarks_near(image.data.data(), image.width, image.height, near, points.data(), kCapacity,
                                          anchors, box.data());
    if (n < 1) return fail("Persona requires exactly one clearly visible face in every driving frame");
    auto crop = TRY(from_landmarks(points.data(), size_t(n), anchors));
    crop.box = box;
    return crop;
}

}  // namespace

Result<FaceCrop> FaceCrop::detect(const RgbImage& image) { return find(image, nullptr); }

Result<FaceCrop> FaceCrop::detect_near(const RgbImage& image, const std::array<float, 4>& near) {
    return find(image, near.data());
}

bool FaceCrop::follows(const FaceCrop& previous) const {
    // With a previous side of 200, the centre must have moved less than 100 pixels and the new
    // side must lie strictly between 100 and 400. A previous side of 0 never matches, since no
    // distance is below 0.
    float dx = centre[0] - previous.centre[0], dy = centre[1] - previous.centre[1];
    float ratio = size / previous.size;
    return std::sqrt(dx * dx + dy * dy) < previous.size * 0.5f && ratio > 0.5f && ratio < 2.0f;
}

namespace {

// std::floor, which is a library call without SSE4.1; values too large for
// an int (and not-a-number) are left to it.
float floor_of(float v) {
    if (!(std::fabs(v) < 1e9f)) return std::floor(v);
    // The cast truncates towards zero, so negative fractions need one step down: -2.5 becomes -2,
    // then -3.
    float t = float(int32_t(v));
    return t > v ? t - 1.0f : t;
}

}  // namespace

RgbImage FaceCrop::extract(const RgbImage& image) const {
    RgbImage out(kSide, kSide);
    const int64_t width = image.width, height = image.height;
    for (uint32_t y = 0; y < kSide; ++y) {
        for (uint32_t x = 0; x < kSide; ++x) {
            // Pixel centres in window units, symmetric about 0: x = 0 gives about -0.498 and x =
            // 255 about 0.498.
            float sx = (float(x) + 0.5f) / float(kSide) - 0.5f;
            float sy = (float(y) + 0.5f) / float(kSide) - 0.5f;
            float px = centre[0] + size * (sx * axes[0] + sy * axes[2]);
            float py = centre[1] + size * (sx * axes[1] + sy * axes[3]);
            float fx0 = floor_of(px), fy0 = floor_of(py);
            auto x0 = int64_t(fx0), y0 = int64_t(fy0);
            float fx = px - fx0, fy = py - fy0;
            // The weights once for the three channels, each the product the
            // per-channel sum would form, so the sums are the same.
            float w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy), w01 = (1 - fx) * fy, w11 = fx * fy;
            uint8_t* o = out.at(x, y);
            // All four taps lie inside, so they are read by pointer without a check per tap. A
            // sample in the last column or row takes the slower path, because its right or lower
            // neighbour is outside.
            if (x0 >= 0 && y0 >= 0 && x0 + 1 < width && y0 + 1 < height) {
                const uint8_t* p00 = image.at(uint32_t(x0), uint32_t(y0));
                const uint8_t* p01 = p00 + size_t(width) * 3;
                for (int c = 0; c < 3; ++c)
                    o[c] = round_to_byte(w00 * float(p00[c]) + w10 * float(p00[3 + c]) + w01 * float(p01[c]) +
                                         w11 * float(p01[3 + c]));
                continue;
            }
            // Past the picture's edge the taps read black.
            auto pixel = [&](int64_t px, int64_t py, int c) -> float {
                // The coordinates stay signed until this test; cast first, a -1 would become a
                // huge unsigned index.
                if (px < 0 || py < 0 || px >= width || py >= height) return 0.0f;
                return image.at(uint32_t(px), uint32_t(py))[c];
            };
            for (int c = 0; c < 3; ++c)
                o[c] = round_to_byte(w00 * pixel(x0, y0, c) + w10 * pixel(x0 + 1, y0, c) + w01 * pixel(x0, y0 + 1, c) +
                                     w11 * pixel(x0 + 1, y0 + 1, c));
        }
    }
    return out;
}

}  // namespace virodada::persona::portrait::crop
