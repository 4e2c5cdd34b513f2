#pragma once
// What the writer hands an attached live encoder: every screen frame it
// appends, every mixed audio block it writes, and pause changes. Frames and
// pause changes come from one thread, in the order they were made.

#include <cstddef>
#include <cstdint>

#include "native/core/frame.hpp"
#include "native/core/media_time.hpp"

class VDStreamSink {
public:
    virtual ~VDStreamSink() = default;
    // A canvas-sized frame at timeline time `t`.
    virtual void video(const virodada::media::FrameRef& frame, virodada::media::MediaTime t) = 0;
    // `count` interleaved float stereo frames starting at 48 kHz index `index`.
    virtual void audio(const float* frames, size_t count, int64_t index) = 0;
    virtual void pause(bool paused) = 0;
};
