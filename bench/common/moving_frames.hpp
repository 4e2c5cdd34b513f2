#pragma once
// The benchmarks' video input: a few distinct BGRA pictures of a moving
// diagonal gradient with a bright box, so an encoder always has motion.

#include <cstdint>
#include <vector>

#include "native/core/frame.hpp"

namespace vd_bench {

inline std::vector<virodada::media::FrameRef> moving_frames(int w, int h, int count = 8) {
    using namespace virodada::media;
    std::vector<FrameRef> frames;
    for (int k = 0; k < count; ++k) {
        auto f = make_frame(PixelFormat::BGRA, w, h);
        for (int y = 0; y < h; ++y) {
            uint8_t* p = f->data() + size_t(y) * f->stride();
            for (int x = 0; x < w; ++x) {
                bool box = x / 64 == (k * 7) % (w / 64) && y / 64 == (k * 3) % (h / 64);
                p[4 * x] = uint8_t((x + k * 13) & 255);
                p[4 * x + 1] = uint8_t((y + k * 5) & 255);
                p[4 * x + 2] = box ? 255 : uint8_t((x + y) & 255);
                p[4 * x + 3] = 255;
            }
        }
        frames.push_back(f);
    }
    return frames;
}

}  // namespace vd_bench
