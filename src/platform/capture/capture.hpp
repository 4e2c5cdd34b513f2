#pragma once
// What every capture source hands its consumer: pictures and audio stamped
// on the media layer's host clock (CLOCK_MONOTONIC nanoseconds), and the
// small value types the screen-capture stream is configured with. Nothing
// here names X11, PulseAudio or V4L2.
//
// `to_sample` is the one place where capture output becomes a sample of the
// native media layer (what the recording writer takes); it copies nothing:
// the sample shares the frame's pixels and the buffer's samples.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "native/core/clock.hpp"
#include "native/core/frame.hpp"

namespace virodada::capture {

// Sources stamp their samples with this clock; the process-wide monotonic
// clock unless a test drives its own.
using ClockRef = std::shared_ptr<const media::Clock>;
inline int64_t monotonic_ns() { return media::host_clock()->now_ns(); }

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// One picture: 4 bytes per pixel in memory order B, G, R, then a fourth byte
// that carries no meaning (X11 leaves it undefined); consumers treat the
// picture as opaque. `storage` keeps the pixels alive (a pool buffer or a
// shared-memory segment that goes back to its pool when the last copy of
// the frame is dropped).
struct VideoFrame {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;  // bytes per row
    const uint8_t* data = nullptr;
    std::shared_ptr<const void> storage;
    int64_t pts_ns = 0;
    // The captured area in global screen points, when the source is a screen.
    std::optional<Rect> screen_rect;
    // Screen frames are complete when a whole grab succeeded.
    bool complete = true;

    const uint8_t* row(uint32_t y) const { return data + size_t(y) * stride; }
};

// Interleaved 32-bit float samples, held in the media layer's own buffer
// type so a sample can share them. `pts_ns` is the capture instant of the
// first sample; `discontinuity` marks the first buffer after the source lost
// time (a suspended device, an overrun) and was stamped afresh.
struct AudioBuffer {
    std::shared_ptr<const media::AudioBuffer> pcm;  // one interleaved float buffer
    int64_t pts_ns = 0;
    bool discontinuity = false;
    // How long before this buffer none came while the client itself ran (a
    // sound server that stood still), by the clock: its stamps may not show
    // it, as a server that runs again hands out what it rendered late as if
    // nothing had happened. 0 when the buffers came on time.
    int64_t stalled_ns = 0;
    // The first buffer after the source's server went away and came back.
    bool reconnected = false;

    uint32_t channels() const { return pcm ? pcm->format.channels : 0; }
    uint32_t rate() const { return pcm ? uint32_t(pcm->format.sample_rate) : 0; }
    size_t frames() const { return pcm ? size_t(pcm->frames) : 0; }
    const float* samples() const {
        return pcm && !pcm->buffers.empty() ? reinterpret_cast<const float*>(pcm->buffers[0].data()) : nullptr;
    }
};

// `frames` interleaved float frames of `channels` values, copied once into
// a buffer that samples can share.
std::shared_ptr<const media::AudioBuffer> float_pcm(const float* interleaved, size_t frames, uint32_t channels,
                                                    uint32_t rate);

// The writer's view of a picture or of an audio buffer, on the same clock.
media::SampleRef to_sample(const VideoFrame& frame);
media::SampleRef to_sample(const AudioBuffer& buffer);

using VideoHandler = std::function<void(const VideoFrame&)>;
using AudioHandler = std::function<void(const AudioBuffer&)>;
using ErrorHandler = std::function<void(const Error&)>;

// A source of camera pictures (a V4L2 device or the test camera). Frames
// arrive on the source's own thread; `stop` returns once no handler runs.
struct CameraFormat {
    uint32_t width = 1280;
    uint32_t height = 720;
    uint32_t fps = 30;
};

class CameraSource {
public:
    virtual ~CameraSource() = default;
    virtual const std::string& id() const = 0;
    // The format the device agreed to, known after `start`.
    virtual CameraFormat format() const = 0;
    virtual Result<void> start(VideoHandler on_frame, ErrorHandler on_error) = 0;
    virtual void stop() = 0;
};

// A source of audio samples (a PulseAudio source). Buffers arrive on the
// sound server client's thread; `stop` returns once no handler runs.
class AudioSource {
public:
    virtual ~AudioSource() = default;
    virtual Result<void> start(AudioHandler on_buffer, ErrorHandler on_error) = 0;
    virtual void stop() = 0;
};

}  // namespace virodada::capture
