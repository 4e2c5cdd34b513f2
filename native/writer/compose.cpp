/*
 * Draws one output picture in a fixed order: clear the canvas, place the source in the rectangle
 * from vd_fit, then blend the bubble on top if there is one. Scaling runs only where the sizes
 * differ. The Compositor keeps its two scalers and the scaled bubble's buffer as members, so calls
 * on one object must not overlap. A false return can leave the canvas cleared or partly drawn.
 */
#include "native/writer/compose.hpp"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libswscale/swscale.h>
}

#include "native/writer/writer.hpp"

namespace virodada::media {

namespace {
constexpr int kScaleFlags = SWS_BICUBIC;
}

// Clips to the canvas before touching a pixel, so the bubble may hang over an edge or miss
// entirely. With src_w 40 at x = -10, a wide enough canvas gets columns 0 to 29, read from source
// column 10 on.
void blend_bubble(VideoFrame& canvas, const uint8_t* src, int src_w, int src_h, int64_t x, int64_t y) {
    int64_t r0 = std::max<int64_t>(0, y), r1 = std::min<int64_t>(canvas.height(), y + src_h);
    int64_t c0 = std::max<int64_t>(0, x), c1 = std::min<int64_t>(canvas.width(), x + src_w);
    for (int64_t row = r0; row < r1; ++row) {
        uint8_t* d = canvas.data() + size_t(row) * canvas.stride() + size_t(c0) * 4;
        const uint8_t* s = src + (size_t(row - y) * src_w + size_t(c0 - x)) * 4;
        for (int64_t col = c0; col < c1; ++col, d += 4, s += 4) {
            // Adding 127 rounds the division to nearest: alpha 128 over a canvas value of 200
            // keeps (200 × 127 + 127) / 255 = 100 of it. The clamp matters when a colour exceeds
            // its alpha, as bicubic overshoot can cause.
            uint32_t inv = 255u - s[3];
            // Canvas is B, G, R, A; the bubble R, G, B, A, premultiplied.
            d[0] = uint8_t(std::min(255u, s[2] + (d[0] * inv + 127u) / 255u));
            d[1] = uint8_t(std::min(255u, s[1] + (d[1] * inv + 127u) / 255u));
            d[2] = uint8_t(std::min(255u, s[0] + (d[2] * inv + 127u) / 255u));
            d[3] = 255;
        }
    }
}

bool Compositor::compose(const VideoFrame& source, VideoFrame& canvas, const VDEditBubble* bubble) {
    const int cw = canvas.width(), ch = canvas.height();
    for (int row = 0; row < ch; ++row) std::memset(canvas.data() + size_t(row) * canvas.stride(), 0, size_t(cw) * 4);

    uint32_t x = 0, y = 0, w = 0, h = 0;
    vd_fit(uint32_t(source.width()), uint32_t(source.height()), uint32_t(cw), uint32_t(ch), &x, &y, &w, &h);
    // vd_fit gives no side below 1, so an empty canvas is caught by the bounds tests, as 0 + 1 >
    // 0.
    if (w == 0 || h == 0 || x + w > uint32_t(cw) || y + h > uint32_t(ch)) return false;
    if (uint32_t(source.width()) == w && uint32_t(source.height()) == h) {
        for (uint32_t row = 0; row < h; ++row)
            std::memcpy(canvas.data() + size_t(y + row) * canvas.stride() + size_t(x) * 4,
                        source.data() + size_t(row) * source.stride(), size_t(w) * 4);
    } else {
        cache_sws(screen_, source.width(), source.height(), AV_PIX_FMT_BGRA, int(w), int(h), AV_PIX_FMT_BGRA,
                  kScaleFlags);
        if (!screen_) return false;
        const uint8_t* src[4] = {source.data(), nullptr, nullptr, nullptr};
        int src_stride[4] = {source.stride(), 0, 0, 0};
        uint8_t* dst[4] = {canvas.data() + size_t(y) * canvas.stride() + size_t(x) * 4, nullptr, nullptr, nullptr};
        int dst_stride[4] = {canvas.stride(), 0, 0, 0};
        if (sws_scale(screen_.get(), src, src_stride, 0, source.height(), dst, dst_stride) <= 0) return false;
    }
    if (!bubble) return true;

    // The fraction is dropped, so a side under one pixel fails here, after the screen is already
    // drawn.
    int bw = int(bubble->rect.width), bh = int(bubble->rect.height);
    if (bw <= 0 || bh <= 0) return false;
    const uint8_t* pixels = bubble->rgba.data();
    if (uint32_t(bw) != bubble->width || uint32_t(bh) != bubble->height) {
        cache_sws(bubble_, int(bubble->width), int(bubble->height), AV_PIX_FMT_RGBA, bw, bh, AV_PIX_FMT_RGBA,
                  kScaleFlags);
        if (!bubble_) return false;
        scaled_bubble_.resize(size_t(bw) * bh * 4);
        const uint8_t* src[4] = {bubble->rgba.data(), nullptr, nullptr, nullptr};
        int src_stride[4] = {int(bubble->width) * 4, 0, 0, 0};
        uint8_t* dst[4] = {scaled_bubble_.data(), nullptr, nullptr, nullptr};
        int dst_stride[4] = {bw * 4, 0, 0, 0};
        if (sws_scale(bubble_.get(), src, src_stride, 0, int(bubble->height), dst, dst_stride) <= 0) return false;
        pixels = scaled_bubble_.data();
    }
    blend_bubble(canvas, pixels, bw, bh, int64_t(bubble->rect.x), int64_t(bubble->rect.y));
    return true;
}

}  // namespace virodada::media
