#pragma once
// Media samples as the capture sources hand them over: reference-counted
// pixel buffers (BGRA or NV12, optionally drawn from a pool) and PCM audio
// buffers described the way capture devices describe them, each with its
// presentation time on the host clock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "native/core/media_time.hpp"

namespace virodada::media {

enum class PixelFormat : uint8_t { BGRA, NV12 };

class FramePool;

// One picture. BGRA has one plane of 4 bytes a pixel; NV12 a luma plane and
// an interleaved chroma plane at half size. Rows are `stride` bytes apart.
class VideoFrame {
public:
    VideoFrame(PixelFormat format, int width, int height);
    ~VideoFrame();
    VideoFrame(const VideoFrame&) = delete;
    VideoFrame& operator=(const VideoFrame&) = delete;

    PixelFormat format() const { return format_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int planes() const { return format_ == PixelFormat::NV12 ? 2 : 1; }
    uint8_t* data(int plane = 0) { return planes_[plane]; }
    const uint8_t* data(int plane = 0) const { return planes_[plane]; }
    int stride(int plane = 0) const { return strides_[plane]; }
    int plane_height(int plane) const { return plane == 0 ? height_ : (height_ + 1) / 2; }

private:
    friend class FramePool;
    friend std::shared_ptr<VideoFrame> wrap_bgra(int, int, const uint8_t*, int, std::shared_ptr<const void>);
    VideoFrame(int width, int height, const uint8_t* data, int stride, std::shared_ptr<const void> owner);
    PixelFormat format_;
    int width_, height_;
    std::vector<uint8_t> storage_;
    std::shared_ptr<const void> owner_;
    uint8_t* planes_[2] = {nullptr, nullptr};
    int strides_[2] = {0, 0};
};

using FrameRef = std::shared_ptr<VideoFrame>;

FrameRef make_frame(PixelFormat format, int width, int height);

// A BGRA picture over pixels that stay where a capture source put them;
// `owner` keeps them alive as long as the frame. Nothing writes into such a
// frame: the writer and the encoders only read their input.
FrameRef wrap_bgra(int width, int height, const uint8_t* data, int stride, std::shared_ptr<const void> owner);

// Recycles frames of one size and format. A frame handed out returns to the
// pool when its last reference goes; frames unused for longer than
// `max_age` are freed, down to `min_count` kept.
class FramePool : public std::enable_shared_from_this<FramePool> {
public:
    static std::shared_ptr<FramePool> create(PixelFormat format, int width, int height, size_t min_count = 2,
                                             std::chrono::milliseconds max_age = std::chrono::milliseconds(1000));
    FrameRef get();
    size_t idle() const;

private:
    FramePool(PixelFormat format, int width, int height, size_t min_count, std::chrono::milliseconds max_age);
    void give_back(VideoFrame* frame);

    PixelFormat format_;
    int width_, height_;
    size_t min_count_;
    std::chrono::milliseconds max_age_;
    mutable std::mutex mu_;
    struct Idle {
        std::unique_ptr<VideoFrame> frame;
        std::chrono::steady_clock::time_point since;
    };
    std::vector<Idle> idle_;
};

// A PCM layout as capture devices report it.
struct AudioFormat {
    bool linear_pcm = true;
    double sample_rate = 48000;
    uint32_t channels = 2;
    uint32_t bits_per_channel = 32;
    uint32_t bytes_per_frame = 8;  // of one buffer: all channels when interleaved, one when not
    bool is_float = true;
    bool is_signed = true;  // integer samples only
    bool is_big_endian = false;
    bool is_aligned_high = false;
    bool is_non_interleaved = false;

    bool operator==(const AudioFormat&) const = default;

    static AudioFormat float_interleaved(double rate, uint32_t channels);
    static AudioFormat float_planar(double rate, uint32_t channels);
    static AudioFormat s16_interleaved(double rate, uint32_t channels);
};

struct AudioBuffer {
    AudioFormat format;
    int64_t frames = 0;
    // One buffer when interleaved, one per channel when not.
    std::vector<std::vector<uint8_t>> buffers;
};

// One capture sample: a screen frame (an image, or none for a status-only
// sample) or an audio buffer, with its timing.
struct Sample {
    MediaTime pts;
    MediaTime duration = MediaTime::invalid();
    bool data_ready = true;
    // Audio: the first buffer after its source lost time (a stalled
    // machine, a suspended device) and was stamped afresh.
    bool discontinuity = false;
    FrameRef image;
    std::shared_ptr<const AudioBuffer> audio;
};

using SampleRef = std::shared_ptr<const Sample>;

SampleRef make_video_sample(FrameRef image, MediaTime pts, MediaTime duration = MediaTime::invalid());
SampleRef make_audio_sample(AudioBuffer audio, MediaTime pts);
// Interleaved float frames (channels values each) as a sample.
SampleRef make_float_audio_sample(const float* frames, int64_t count, uint32_t channels, double rate, MediaTime pts);

}  // namespace virodada::media
