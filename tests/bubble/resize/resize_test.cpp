/*
 * These tests pin down how CropResizer::region cuts a rectangle out of an RGB picture and scales
 * it, and how coefficients builds the weighted source pixels, the taps, behind each output pixel.
 * Known pictures go in, and the output is checked against exact bytes, against a flat colour, or
 * against a slow sum built from the same taps. The rebuilds counter shows when the resizer
 * computes taps anew, so the order of calls on one resizer matters in the cache test. The last
 * tests cover rectangles that touch or pass the picture's edge.
 */
#include "bubble/resize/resize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numeric>

namespace {

using namespace virodada::bubble::resize;

// The i / 7 term shifts the sequence a little every seven bytes, so it does not simply repeat
// every 256 bytes. Byte 7 is 217 + 1 = 218. A row, column or channel read from the wrong place is
// therefore likely to show.
RgbImage pattern(uint32_t w, uint32_t h) {
    RgbImage im(w, h);
    for (size_t i = 0; i < im.data.size(); ++i) im.data[i] = uint8_t((i * 31 + i / 7) % 256);
    return im;
}

RgbImage grey(uint32_t w, uint32_t h, uint8_t v) {
    RgbImage im(w, h);
    std::fill(im.data.begin(), im.data.end(), v);
    return im;
}

TEST(CropResizer, ARectangleOfTheOutputSizeIsAnExactCopy) {
    RgbImage src = pattern(20, 10);
    for (auto f : {ResampleFilter::Triangle, ResampleFilter::Lanczos3}) {
        CropResizer r;
        RgbImage out = r.region(src, 3, 2, 8, 5, 8, 5, f);
        // Offsets are in bytes, three to a pixel: the left edge x = 3 starts at byte 9, and 8
        // output pixels take 24 bytes.
        for (uint32_t y = 0; y < 5; ++y)
            for (uint32_t x = 0; x < 24; ++x) ASSERT_EQ(out.row(y)[x], src.row(y + 2)[9 + x]);
        // No scaling means no taps, even with Lanczos3, which is why the count stays at zero.
        EXPECT_EQ(r.rebuilds(), 0u);
    }
}

TEST(CropResizer, UniformPicturesStayUniformDownAndUp) {
    CropResizer r;
    RgbImage down = r.region(grey(1920, 1080, 97), 0, 0, 1920, 1080, 512, 288, ResampleFilter::Triangle);
    EXPECT_EQ(down.width, 512u);
    // Exact equality holds only if each pixel's weights sum to one closely enough that rounding
    // returns the same level, in both passes.
    EXPECT_TRUE(std::all_of(down.data.begin(), down.data.end(), [](uint8_t v) { return v == 97; }));
    RgbImage up = r.region(grey(400, 400, 200), 0, 0, 400, 400, 480, 480, ResampleFilter::Lanczos3);
    EXPECT_TRUE(std::all_of(up.data.begin(), up.data.end(), [](uint8_t v) { return v == 200; }));
}

TEST(Coefficients, TapsAreNormalisedWidenWhenShrinkingAndStayInside) {
    auto taps = coefficients(1920, 512, ResampleFilter::Triangle);
    ASSERT_EQ(taps.size(), 512u);
    // 3.75 source pixels either side of the centre.
    EXPECT_GE(taps[100].weights.size(), 7u);
    // The triangle spans 2 × 3.75 = 7.5 source pixels here, which covers seven or eight pixel
    // centres; nine leaves room for a tap at the rim.
    EXPECT_LE(taps[100].weights.size(), 9u);
    for (const auto& t : taps) {
        EXPECT_NEAR(std::accumulate(t.weights.begin(), t.weights.end(), 0.0f), 1.0f, 1e-5f);
        // first + size is one past the last source pixel read, so it may equal 1920 but not exceed
        // it.
        EXPECT_LE(t.first + t.weights.size(), 1920u);
    }
    auto l = coefficients(400, 480, ResampleFilter::Lanczos3);
    // The first output centre lies at 0.5 × 400 / 480 ≈ 0.42, so three pixels to its left would be
    // negative; the taps must be cut off at 0, and likewise at 400 on the far side.
    EXPECT_EQ(l.front().first, 0u);
    EXPECT_LE(l.back().first + l.back().weights.size(), 400u);
}

// The two passes written out plainly from the taps, for comparison.
RgbImage reference(const RgbImage& src, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t ow, uint32_t oh,
                   ResampleFilter f) {
    // Taps are relative to the rectangle, which is why x and y are added to them when the source
    // is read below.
    auto hz = coefficients(w, ow, f), vt = coefficients(h, oh, f);
    RgbImage out(ow, oh);
    for (uint32_t r = 0; r < oh; ++r)
        for (uint32_t c = 0; c < ow; ++c)
            for (int ch = 0; ch < 3; ++ch) {
                float sum = 0;
                for (size_t i = 0; i < hz[c].weights.size(); ++i) {
                    // One source column is summed vertically in float, with no rounding before the
                    // horizontal weight is applied.
                    float col = 0;
                    for (size_t j = 0; j < vt[r].weights.size(); ++j)
                        col += vt[r].weights[j] *
                               float(src.row(uint32_t(y + vt[r].first + j))[(x + hz[c].first + i) * 3 + ch]);
                    sum += hz[c].weights[i] * col;
                }
                // Rounds half up and clamps: 97.5 gives 98, 260.3 gives 255. Lanczos weights can
                // make the sum negative, and that must become 0 before the cast, since converting
                // an out-of-range float to uint8_t is undefined.
                out.row(r)[c * 3 + ch] = sum < 0.5f ? 0 : uint8_t(std::min(std::floor(sum + 0.5f), 255.0f));
            }
    return out;
}

TEST(CropResizer, MatchesThePlainTwoPassSumDownAndUp) {
    RgbImage src = pattern(90, 70);
    struct Case {
        uint32_t x, y, w, h, ow, oh;
        ResampleFilter f;
    };
    // The cases shrink and enlarge with both an inner rectangle and ones on the border; the last
    // ends at 50 + 40 = 90 and 30 + 40 = 70, exactly the source's corner.
    for (Case k :
         {Case{3, 5, 61, 47, 40, 33, ResampleFilter::Lanczos3}, Case{0, 0, 90, 70, 37, 19, ResampleFilter::Triangle},
          Case{10, 20, 23, 17, 50, 41, ResampleFilter::Lanczos3},
          Case{50, 30, 40, 40, 16, 16, ResampleFilter::Triangle}}) {
        CropResizer r;
        RgbImage got = r.region(src, k.x, k.y, k.w, k.h, k.ow, k.oh, k.f);
        RgbImage want = reference(src, k.x, k.y, k.w, k.h, k.ow, k.oh, k.f);
        ASSERT_EQ(got.data.size(), want.data.size());
        // One level of difference is allowed, because a sum close to a half may round either way
        // when the arithmetic is done in another order.
        for (size_t i = 0; i < got.data.size(); ++i)
            ASSERT_LE(std::abs(int(got.data[i]) - int(want.data[i])), 1)
                << "byte " << i << " of " << k.ow << "x" << k.oh;
    }
}

TEST(CropResizer, OvershootAtAnEdgeIsClamped) {
    RgbImage src(40, 1);
    // The step from black to white falls between columns 19 and 20, the same in all three
    // channels.
    for (uint32_t x = 0; x < 40; ++x)
        for (int k = 0; k < 3; ++k) src.data[x * 3 + k] = x < 20 ? 0 : 255;
    CropResizer r;
    RgbImage up = r.region(src, 0, 0, 40, 1, 97, 1, ResampleFilter::Lanczos3);
    // Lanczos rings on both sides of the step: the ringing shows as clamped
    // 0 and 255 runs rather than wrapping around.
    EXPECT_EQ(up.data.front(), 0);
    EXPECT_EQ(up.data.back(), 255);
}

TEST(CropResizer, TapsAreKeptForOneGeometry) {
    RgbImage src = pattern(64, 48);
    CropResizer r;
    RgbImage a = r.region(src, 0, 0, 40, 40, 30, 30, ResampleFilter::Lanczos3);
    // Only the position differs from the first call, and taps do not depend on it.
    RgbImage b = r.region(src, 8, 4, 40, 40, 30, 30, ResampleFilter::Lanczos3);
    EXPECT_EQ(r.rebuilds(), 1u) << "the same size at another place reuses the taps";
    r.region(src, 0, 0, 44, 44, 30, 30, ResampleFilter::Lanczos3);
    EXPECT_EQ(r.rebuilds(), 2u);
    // The 44-pixel geometry displaced this one, so it is computed again; the bytes must still
    // equal those of the first call.
    RgbImage again = r.region(src, 0, 0, 40, 40, 30, 30, ResampleFilter::Lanczos3);
    EXPECT_EQ(r.rebuilds(), 3u) << "the cache holds one geometry";
    EXPECT_EQ(again.data, a.data);
    r.region(src, 0, 0, 40, 40, 30, 30, ResampleFilter::Triangle);
    EXPECT_EQ(r.rebuilds(), 4u) << "another filter rebuilds";
}

TEST(CropResizer, ARectangleAtTheBottomRightCornerReadsOnlyInside) {
    // Under the address sanitizer a read past the end would fail the test.
    RgbImage src = pattern(33, 17);
    CropResizer r;
    // 20 + 13 = 33 and 7 + 10 = 17, so the rectangle ends exactly at the source's edges, where
    // taps of an enlargement would reach furthest outside.
    RgbImage out = r.region(src, 20, 7, 13, 10, 29, 23, ResampleFilter::Lanczos3);
    EXPECT_EQ(out.width, 29u);
    EXPECT_EQ(out.height, 23u);
}

TEST(CropResizerDeath, ARectanglePastTheSourceIsAProgrammingError) {
    RgbImage src = pattern(10, 10);
    CropResizer r;
    // 5 + 6 = 11 passes the width of 10. EXPECT_DEATH runs the call in a child process and matches
    // the text against its error output, so rewording the checked condition breaks this test.
    EXPECT_DEATH(r.region(src, 5, 0, 6, 5, 3, 3, ResampleFilter::Triangle), "x <= source.width");
    EXPECT_DEATH(r.region(src, 0, 0, 0, 5, 3, 3, ResampleFilter::Triangle), "width > 0");
}

}  // namespace
