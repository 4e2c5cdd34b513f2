#include "bubble/resize/resize.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

namespace virodada::bubble::resize {

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "assertion failed: %s\n", what);
    std::abort();
}

float sinc(float u) {
    if (u == 0.0f) return 1.0f;
    float a = std::numbers::pi_v<float> * u;
    return std::sin(a) / a;
}

float kernel(float t, ResampleFilter filter) {
    switch (filter) {
        case ResampleFilter::Triangle:
            return std::max(1.0f - std::fabs(t), 0.0f);
        case ResampleFilter::Lanczos3:
            return std::fabs(t) >= 3.0f ? 0.0f : sinc(t) * sinc(t / 3.0f);
    }
    broken("a known resample filter");
}

float support_of(ResampleFilter filter) { return filter == ResampleFilter::Triangle ? 1.0f : 3.0f; }

// The two inner loops of the passes, built for AVX2 as well as the baseline
// and picked when the program starts. Not under ThreadSanitizer: the pick
// runs while the program is being loaded, before that runtime is up, and its
// instrumented code crashes there.
#if defined(__SANITIZE_THREAD__)
#define VD_RESIZE_CLONES
#else
#define VD_RESIZE_CLONES __attribute__((target_clones("avx2", "default")))
#endif
// The first tap sets the row, the others add to it.
template <class T>
VD_RESIZE_CLONES void add_scaled(float* __restrict acc, const T* __restrict src,
                                                                  float w, size_t n, bool first) {
    if (first) {
        for (size_t i = 0; i < n; ++i) acc[i] = w * float(src[i]);
    } else {
        for (size_t i = 0; i < n; ++i) acc[i] += w * float(src[i]);
    }
}

// 0 below 0.5, else rounded with halves up, at most 255.
inline uint8_t to_byte(float s) { return uint8_t(std::min(std::max(s + 0.5f, 0.0f), 255.0f)); }

// Pixels (3 floats) of a rows × cols block, transposed, in tiles that stay
// in the cache.
template <class Out, class Convert>
void transpose(const float* in, size_t rows, size_t cols, Out* out, Convert convert) {
    constexpr size_t kTile = 32;
    for (size_t r0 = 0; r0 < rows; r0 += kTile)
        for (size_t c0 = 0; c0 < cols; c0 += kTile)
            for (size_t r = r0; r < std::min(rows, r0 + kTile); ++r)
                for (size_t c = c0; c < std::min(cols, c0 + kTile); ++c) {
                    const float* p = in + (r * cols + c) * 3;
                    Out* q = out + (c * rows + r) * 3;
                    q[0] = convert(p[0]);
                    q[1] = convert(p[1]);
                    q[2] = convert(p[2]);
                }
}

}  // namespace

std::vector<Taps> coefficients(uint32_t n_in, uint32_t n_out, ResampleFilter filter) {
    std::vector<Taps> out(n_out);
    const float scale = float(n_in) / float(n_out);
    const float filter_scale = std::max(scale, 1.0f);
    const float support = support_of(filter) * filter_scale;
    for (uint32_t i = 0; i < n_out; ++i) {
        const float centre = (float(i) + 0.5f) * scale;
        int64_t left = int64_t(std::floor(centre - support));
        left = std::clamp<int64_t>(left, 0, int64_t(n_in) - 1);
        int64_t right = std::min<int64_t>(int64_t(std::ceil(centre + support)), n_in);
        if (right <= left) right = left + 1;
        Taps& t = out[i];
        t.first = size_t(left);
        float sum = 0;
        for (int64_t s = left; s < right; ++s) {
            float w = kernel((float(s) - (centre - 0.5f)) / filter_scale, filter);
            t.weights.push_back(w);
            sum += w;
        }
        if (sum != 0.0f)
            for (float& w : t.weights) w /= sum;
    }
    return out;
}

RgbImage CropResizer::region(const RgbImage& source, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                             uint32_t out_width, uint32_t out_height, ResampleFilter filter) {
    if (!(width > 0 && height > 0 && out_width > 0 && out_height > 0))
        broken("width > 0 && height > 0 && out_width > 0 && out_height > 0");
    if (!(x <= source.width && width <= source.width - x)) broken("x <= source.width() && width <= source.width() - x");
    if (!(y <= source.height && height <= source.height - y))
        broken("y <= source.height() && height <= source.height() - y");

    RgbImage out(out_width, out_height);
    if (out_width == width && out_height == height) {
        for (uint32_t r = 0; r < height; ++r)
            std::memcpy(out.row(r), source.row(y + r) + size_t(x) * 3, size_t(width) * 3);
        return out;
    }
    Key key{width, height, out_width, out_height, filter};
    if (key_ != key) {
        horizontal_ = coefficients(width, out_width, filter);
        vertical_ = coefficients(height, out_height, filter);
        key_ = key;
        ++rebuilds_;
    }
    // Both passes add whole rows, so they vectorise: the vertical pass over
    // source rows, the horizontal one over the columns of the transposed
    // vertical result. Output rows go in strips, so the float buffers stay
    // in the cache.
    constexpr uint32_t kStrip = 16;
    const size_t row_len = size_t(width) * 3;
    const size_t col_len = size_t(kStrip) * 3;
    const size_t need = kStrip * row_len + size_t(width) * col_len + size_t(out_width) * col_len;
    if (scratch_.size() < need) scratch_.resize(need);
    float* vert = scratch_.data();
    float* trans = vert + kStrip * row_len;
    float* horiz = trans + size_t(width) * col_len;

    for (uint32_t r0 = 0; r0 < out_height; r0 += kStrip) {
        const uint32_t rows = std::min(kStrip, out_height - r0);
        const size_t len = size_t(rows) * 3;
        for (uint32_t r = 0; r < rows; ++r) {
            const Taps& t = vertical_[r0 + r];
            for (size_t k = 0; k < t.weights.size(); ++k)
                add_scaled(vert + size_t(r) * row_len, source.row(uint32_t(y + t.first + k)) + size_t(x) * 3,
                           t.weights[k], row_len, k == 0);
        }
        transpose(vert, rows, width, trans, [](float v) { return v; });
        for (uint32_t c = 0; c < out_width; ++c) {
            const Taps& t = horizontal_[c];
            for (size_t k = 0; k < t.weights.size(); ++k)
                add_scaled(horiz + size_t(c) * len, trans + (t.first + k) * len, t.weights[k], len, k == 0);
        }
        transpose(horiz, out_width, rows, out.row(r0), to_byte);
    }
    return out;
}

}  // namespace virodada::bubble::resize
