#pragma once
// What every capture source hands its consumer: pictures and audio stamped
// on one clock (CLOCK_MONOTONIC nanoseconds), and the small value types the
// screen-capture stream is configured with. Nothing here names X11,
// PulseAudio or V4L2.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace virodada::capture {

// The shared capture clock: CLOCK_MONOTONIC in nanoseconds.
int64_t monotonic_ns();
using ClockFn = std::function<int64_t()>;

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

// Interleaved 32-bit float samples. `pts_ns` is the capture instant of the
// first sample; `discontinuity` marks the first buffer after the source lost
// time (a suspended device, an overrun) and was stamped afresh.
struct AudioBuffer {
    std::vector<float> samples;
    uint32_t channels = 0;
    uint32_t rate = 0;
    int64_t pts_ns = 0;
    bool discontinuity = false;

    size_t frames() const { return channels ? samples.size() / channels : 0; }
};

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
