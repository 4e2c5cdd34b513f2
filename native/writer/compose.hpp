#pragma once
// Letterbox and bubble composition on BGRA canvases.

#include <cstdint>
#include <vector>

#include "native/core/ffmpeg.hpp"
#include "native/core/frame.hpp"

namespace virodada::media {

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
};

// One queued camera-bubble image: premultiplied RGBA, copied at push time.
struct VDEditBubble {
    std::vector<uint8_t> rgba;
    uint32_t width = 0, height = 0;
    Rect rect;
};

// Blends premultiplied RGBA `src` (already at the rectangle's size, rows of
// src_w pixels) over the BGRA canvas with its top-left corner at (x, y),
// only where the two overlap. The canvas alpha becomes 255.
void blend_bubble(VideoFrame& canvas, const uint8_t* src, int src_w, int src_h, int64_t x, int64_t y);

class Compositor {
public:
    // Scales `source` (BGRA) into the aspect-fit rectangle of a black canvas
    // and, with `bubble`, blends it at its rectangle. False when scaling fails.
    bool compose(const VideoFrame& source, VideoFrame& canvas, const VDEditBubble* bubble);

private:
    SwsPtr screen_;
    SwsPtr bubble_;
    std::vector<uint8_t> scaled_bubble_;
};

}  // namespace virodada::media
