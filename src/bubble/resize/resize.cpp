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
    const size_t row_len = size_t(width) * 3;
    if (scratch_.size() < size_t(out_height) * row_len) scratch_.resize(size_t(out_height) * row_len);
    std::fill_n(scratch_.begin(), size_t(out_height) * row_len, 0.0f);

    for (uint32_t r = 0; r < out_height; ++r) {
        float* acc = scratch_.data() + size_t(r) * row_len;
        const Taps& t = vertical_[r];
        for (size_t k = 0; k < t.weights.size(); ++k) {
            const float w = t.weights[k];
            const uint8_t* src = source.row(uint32_t(y + t.first + k)) + size_t(x) * 3;
            for (size_t i = 0; i < row_len; ++i) acc[i] += w * float(src[i]);
        }
    }
    for (uint32_t r = 0; r < out_height; ++r) {
        const float* acc = scratch_.data() + size_t(r) * row_len;
        uint8_t* dst = out.row(r);
        for (uint32_t c = 0; c < out_width; ++c) {
            const Taps& t = horizontal_[c];
            float s0 = 0, s1 = 0, s2 = 0;
            const float* p = acc + t.first * 3;
            for (size_t k = 0; k < t.weights.size(); ++k) {
                const float w = t.weights[k];
                s0 += w * p[3 * k];
                s1 += w * p[3 * k + 1];
                s2 += w * p[3 * k + 2];
            }
            auto to_byte = [](float s) -> uint8_t {
                if (!(s >= 0.5f)) return 0;
                return uint8_t(std::min(std::floor(s + 0.5f), 255.0f));
            };
            dst[3 * c] = to_byte(s0);
            dst[3 * c + 1] = to_byte(s1);
            dst[3 * c + 2] = to_byte(s2);
        }
    }
    return out;
}

}  // namespace virodada::bubble::resize
