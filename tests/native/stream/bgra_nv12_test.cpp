// The stream's own BGRA to BT.709 NV12 conversion: the colours it gives,
// and the vector path against the plain one at widths that leave a tail.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "native/stream/bgra_nv12.hpp"

namespace {

using virodada::media::bgra_to_nv12_bt709;
using virodada::media::bgra_to_nv12_bt709_plain;

struct Planes {
    int width, height;
    std::vector<uint8_t> y, uv;
    Planes(int w, int h) : width(w), height(h), y(size_t(w) * h), uv(size_t(w) * h / 2) {}
};

// BT.709, video range, from 8-bit R, G, B.
struct Ycc {
    double y, cb, cr;
};
Ycc reference(double r, double g, double b) {
    const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
    double luma = kr * r + kg * g + kb * b;
    return {16 + 219.0 / 255 * luma, 128 + 224.0 / 255 * (b - luma) / (2 * (1 - kb)),
            128 + 224.0 / 255 * (r - luma) / (2 * (1 - kr))};
}

Planes convert(const std::vector<uint8_t>& bgra, int w, int h, int stride, bool plain) {
    Planes p(w, h);
    (plain ? bgra_to_nv12_bt709_plain : bgra_to_nv12_bt709)(bgra.data(), stride, p.y.data(), w, p.uv.data(), w, w,
                                                             h);
    return p;
}

TEST(StreamColours, FlatColoursGetTheirBt709VideoRangeValues) {
    struct Case {
        const char* name;
        uint8_t r, g, b;
        int y, cb, cr;
    } cases[] = {
        {"black", 0, 0, 0, 16, 128, 128},   {"white", 255, 255, 255, 235, 128, 128},
        {"red", 255, 0, 0, 63, 102, 240},   {"green", 0, 255, 0, 173, 42, 26},
        {"blue", 0, 0, 255, 32, 240, 118},  {"grey", 128, 128, 128, 126, 128, 128},
    };
    // 70 columns: two vector blocks of 32 and a tail of 6.
    const int w = 70, h = 4;
    for (const auto& c : cases) {
        std::vector<uint8_t> bgra(size_t(w) * h * 4);
        for (size_t i = 0; i < bgra.size(); i += 4) {
            bgra[i] = c.b;
            bgra[i + 1] = c.g;
            bgra[i + 2] = c.r;
            bgra[i + 3] = 255;
        }
        Planes p = convert(bgra, w, h, w * 4, false);
        for (size_t i = 0; i < p.y.size(); ++i) ASSERT_NEAR(p.y[i], c.y, 1) << c.name << " luma " << i;
        for (size_t i = 0; i < p.uv.size(); i += 2) {
            ASSERT_NEAR(p.uv[i], c.cb, 1) << c.name << " Cb " << i / 2;
            ASSERT_NEAR(p.uv[i + 1], c.cr, 1) << c.name << " Cr " << i / 2;
        }
    }
}

// Random pixels: the fast path gives exactly the plain path's bytes, and
// both lie within rounding of the formula (chroma of each block's mean).
TEST(StreamColours, TheVectorPathMatchesThePlainOneAndTheFormula) {
    std::mt19937 random(41);
    for (int w : {32, 64, 96, 130, 1920}) {
        const int h = 6, stride = w * 4 + 12;
        std::vector<uint8_t> bgra(size_t(stride) * h);
        for (auto& v : bgra) v = uint8_t(random());
        Planes fast = convert(bgra, w, h, stride, false);
        Planes plain = convert(bgra, w, h, stride, true);
        ASSERT_EQ(fast.y, plain.y) << "width " << w;
        ASSERT_EQ(fast.uv, plain.uv) << "width " << w;
        for (int j = 0; j < h; ++j) {
            for (int x = 0; x < w; ++x) {
                const uint8_t* px = &bgra[size_t(j) * stride + size_t(x) * 4];
                ASSERT_NEAR(plain.y[size_t(j) * w + x], reference(px[2], px[1], px[0]).y, 1) << w << ": " << x;
            }
        }
        for (int j = 0; j < h; j += 2) {
            for (int x = 0; x < w; x += 2) {
                double mean[3] = {0, 0, 0};
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx)
                        for (int k = 0; k < 3; ++k) mean[k] += bgra[size_t(j + dy) * stride + size_t(x + dx) * 4 + k] / 4.0;
                Ycc want = reference(mean[2], mean[1], mean[0]);
                // Each of the two averaging steps rounds up by at most half a level.
                const uint8_t* got = &plain.uv[size_t(j / 2) * w + x];
                ASSERT_NEAR(got[0], want.cb, 1.5) << w << ": " << x << "," << j;
                ASSERT_NEAR(got[1], want.cr, 1.5) << w << ": " << x << "," << j;
            }
        }
    }
}

}  // namespace
