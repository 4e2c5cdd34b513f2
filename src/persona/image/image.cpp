/*
 * Resizes RGB images with a triangle filter and turns unit-range floats into bytes. The resize
 * works one axis at a time: axis_taps computes the weights for each axis once, a first pass
 * resamples the rows into floats, and a second combines those rows into output pixels.
 */
#include "persona/image/image.hpp"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace virodada::persona {
namespace {

// Weights of each output position over the input positions of one axis.
struct Taps {
    // Input position that weights[0] applies to; the others follow without gaps.
    size_t first = 0;
    std::vector<float> weights;
};

// The support is at least one input pixel, which interpolates when enlarging, and grows with the
// scale when shrinking so that every input pixel contributes. From 4 to 2, output 0 has centre 1
// and support 2: inputs 0, 1 and 2 weigh 0.75, 0.75 and 0.25, which become 3/7, 3/7 and 1/7.
std::vector<Taps> axis_taps(uint32_t in, uint32_t out) {
    std::vector<Taps> taps(out);
    double scale = double(in) / out;
    double support = std::max(1.0, scale);
    for (uint32_t o = 0; o < out; ++o) {
        double centre = (o + 0.5) * scale;
        auto lo = int64_t(std::floor(centre - support));
        auto hi = int64_t(std::ceil(centre + support));
        // Near an edge the window reaches past the image and is cut off. Dividing by the sum below
        // makes up for the lost weights, so borders do not darken.
        lo = std::max<int64_t>(lo, 0);
        hi = std::min<int64_t>(hi, in);
        Taps& t = taps[o];
        t.first = size_t(lo);
        double sum = 0;
        for (int64_t i = lo; i < hi; ++i) {
            double w = std::max(0.0, 1.0 - std::fabs((i + 0.5 - centre) / support));
            t.weights.push_back(float(w));
            sum += w;
        }
        if (sum > 0)
            for (float& w : t.weights) w = float(w / sum);
    }
    return taps;
}

}  // namespace

void unit_to_bytes(const float* values, uint8_t* bytes, size_t count) {
    size_t i = 0;
#if defined(__SSE2__)
    // The compiler keeps the scalar form's comparisons as branches (they
    // could raise floating-point exceptions), so it is written out: the
    // same clamp (a not-a-number becomes 0, as in the scalar form), the
    // same truncation and the same comparison with a half.
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), scale = _mm_set1_ps(255.0f),
                 half = _mm_set1_ps(0.5f);
    auto four = [&](const float* p) {
        // The operand order matters: _mm_max_ps returns its second operand when either is not a
        // number, so zero has to come second.
        __m128 v = _mm_mul_ps(_mm_min_ps(_mm_max_ps(_mm_loadu_ps(p), zero), one), scale);
        __m128i whole = _mm_cvttps_epi32(v);
        __m128 up = _mm_cmpge_ps(_mm_sub_ps(v, _mm_cvtepi32_ps(whole)), half);
        // Subtracting −1 adds one: 0.5 scales to 127.5, truncates to 127 and, with a rest of 0.5,
        // ends as 128.
        return _mm_sub_epi32(whole, _mm_castps_si128(up));  // a true comparison is all ones: −1
    };
    // Sixteen floats fill one register of bytes. The saturating packs change nothing, since the
    // values already lie in 0 to 255.
    for (; i + 16 <= count; i += 16) {
        __m128i low = _mm_packs_epi32(four(values + i), four(values + i + 4));
        __m128i high = _mm_packs_epi32(four(values + i + 8), four(values + i + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i), _mm_packus_epi16(low, high));
    }
#endif
    // Handles the last fewer than sixteen values, or all of them without SSE2.
    for (; i < count; ++i) bytes[i] = round_to_byte(std::clamp(values[i], 0.0f, 1.0f) * 255.0f);
}

RgbImage resize_triangle(const RgbImage& image, uint32_t width, uint32_t height) {
    if (width == image.width && height == image.height) return image;
    RgbImage out(width, height);
    // Leaves before axis_taps would divide by an empty output side or find no input to weigh.
    if (width == 0 || height == 0 || image.width == 0 || image.height == 0) return out;
    auto xt = axis_taps(image.width, width);
    auto yt = axis_taps(image.height, height);
    // Rows first into floats, then columns.
    std::vector<float> mid(size_t(width) * image.height * 3);
    // The intermediate has the new width but still the old height, so the second pass can pick
    // whole input rows by t.first + k.
    for (uint32_t y = 0; y < image.height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const Taps& t = xt[x];
            float acc[3] = {0, 0, 0};
            for (size_t k = 0; k < t.weights.size(); ++k) {
                const uint8_t* p = image.at(uint32_t(t.first + k), y);
                for (int c = 0; c < 3; ++c) acc[c] += t.weights[k] * p[c];
            }
            float* m = &mid[(size_t(y) * width + x) * 3];
            for (int c = 0; c < 3; ++c) m[c] = acc[c];
        }
    for (uint32_t y = 0; y < height; ++y) {
        const Taps& t = yt[y];
        for (uint32_t x = 0; x < width; ++x) {
            float acc[3] = {0, 0, 0};
            for (size_t k = 0; k < t.weights.size(); ++k) {
                const float* m = &mid[((t.first + k) * width + x) * 3];
                for (int c = 0; c < 3; ++c) acc[c] += t.weights[k] * m[c];
            }
            uint8_t* o = out.at(x, y);
            // Rounding happens only here; the row pass keeps floats so that its rounding errors do
            // not add to these.
            for (int c = 0; c < 3; ++c) o[c] = round_to_byte(acc[c]);
        }
    }
    return out;
}

}  // namespace virodada::persona
