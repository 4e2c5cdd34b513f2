/*
 * Lays out picture memory and builds the samples that carry pictures and PCM audio onward. A frame
 * either owns one padded block cut into aligned planes, or points at a caller's pixels and holds
 * on to their owner. FramePool hands out frames whose deleter brings them back to its idle list,
 * which a mutex guards because the last reference may go on another thread. The sample builders
 * then put a picture or an audio buffer together with its times in a shared Sample.
 */
#include "native/core/frame.hpp"

#include <algorithm>
#include <cstring>

namespace virodada::media {

namespace {
// Rows aligned for SIMD scalers and converters.
constexpr int kRowAlign = 64;
// Rounds up to the next multiple of 64: a BGRA row of 100 pixels is 400 bytes and gets a stride of
// 448.
int aligned(int bytes) { return (bytes + kRowAlign - 1) / kRowAlign * kRowAlign; }
}  // namespace

VideoFrame::VideoFrame(PixelFormat format, int width, int height) : format_(format), width_(width), height_(height) {
    if (format == PixelFormat::BGRA) {
        strides_[0] = aligned(width * 4);
        storage_.resize(size_t(strides_[0]) * height + kRowAlign);
    } else {
        strides_[0] = aligned(width);
        // One chroma pair serves two pixels, so an odd width rounds up: 101 pixels need 51 pairs,
        // 102 bytes, and a stride of 128.
        strides_[1] = aligned((width + 1) / 2 * 2);
        storage_.resize(size_t(strides_[0]) * height + size_t(strides_[1]) * ((height + 1) / 2) + kRowAlign);
    }
    auto base = reinterpret_cast<uintptr_t>(storage_.data());
    // The vector promises no 64-byte alignment, so the first plane starts 0 to 63 bytes in, and
    // the extra kRowAlign bytes allocated above pay for that shift. The outer modulo turns a shift
    // of 64 into 0 when the base is already aligned.
    auto* p = storage_.data() + (kRowAlign - base % kRowAlign) % kRowAlign;
    planes_[0] = p;
    if (format == PixelFormat::NV12) planes_[1] = p + size_t(strides_[0]) * height;
}

VideoFrame::VideoFrame(int width, int height, const uint8_t* data, int stride, std::shared_ptr<const void> owner)
    : format_(PixelFormat::BGRA), width_(width), height_(height), owner_(std::move(owner)) {
    planes_[0] = const_cast<uint8_t*>(data);
    strides_[0] = stride;
}

VideoFrame::~VideoFrame() = default;

FrameRef make_frame(PixelFormat format, int width, int height) {
    return std::make_shared<VideoFrame>(format, width, height);
}

FrameRef wrap_bgra(int width, int height, const uint8_t* data, int stride, std::shared_ptr<const void> owner) {
    // The wrapping constructor is private and only friends reach it, so make_shared could not be
    // used here.
    return FrameRef(new VideoFrame(width, height, data, stride, std::move(owner)));
}

std::shared_ptr<FramePool> FramePool::create(PixelFormat format, int width, int height, size_t min_count,
                                             std::chrono::milliseconds max_age) {
    return std::shared_ptr<FramePool>(new FramePool(format, width, height, min_count, max_age));
}

FramePool::FramePool(PixelFormat format, int width, int height, size_t min_count, std::chrono::milliseconds max_age)
    : format_(format), width_(width), height_(height), min_count_(min_count), max_age_(max_age) {}

FrameRef FramePool::get() {
    std::unique_ptr<VideoFrame> f;
    {
        std::lock_guard lock(mu_);
        auto now = std::chrono::steady_clock::now();
        // Age out frames nobody asked for lately, keeping the minimum.
        while (idle_.size() > min_count_ && now - idle_.front().since > max_age_) idle_.erase(idle_.begin());
        if (!idle_.empty()) {
            // Taking the newest from the back leaves the longest idle at the front, the order the
            // ageing loop relies on. A recycled frame still holds its old pixels.
            f = std::move(idle_.back().frame);
            idle_.pop_back();
        }
    }
    // Allocated outside the lock, so a large new frame holds up no other thread.
    if (!f) f = std::make_unique<VideoFrame>(format_, width_, height_);
    // The deleter holds the pool weakly: frames in use do not keep the pool alive, and one that
    // outlives it is simply deleted.
    std::weak_ptr<FramePool> weak = weak_from_this();
    return FrameRef(f.release(), [weak](VideoFrame* frame) {
        if (auto pool = weak.lock()) pool->give_back(frame);
        else delete frame;
    });
}

void FramePool::give_back(VideoFrame* frame) {
    // Nothing is trimmed here; ageing waits for the next get.
    std::lock_guard lock(mu_);
    idle_.push_back({std::unique_ptr<VideoFrame>(frame), std::chrono::steady_clock::now()});
}

size_t FramePool::idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
}

AudioFormat AudioFormat::float_interleaved(double rate, uint32_t channels) {
    return AudioFormat{true, rate, channels, 32, 4 * channels, true, true, false, false, false};
}

AudioFormat AudioFormat::float_planar(double rate, uint32_t channels) {
    return AudioFormat{true, rate, channels, 32, 4, true, true, false, false, true};
}

AudioFormat AudioFormat::s16_interleaved(double rate, uint32_t channels) {
    return AudioFormat{true, rate, channels, 16, 2 * channels, false, true, false, false, false};
}

SampleRef make_video_sample(FrameRef image, MediaTime pts, MediaTime duration) {
    auto s = std::make_shared<Sample>();
    s->pts = pts;
    s->duration = duration;
    s->image = std::move(image);
    return s;
}

SampleRef make_audio_sample(AudioBuffer audio, MediaTime pts) {
    auto s = std::make_shared<Sample>();
    s->pts = pts;
    // Read before audio is moved from below. 480 frames at 48000 Hz last 480/48000, or 10 ms;
    // without a positive rate the duration stays invalid.
    if (audio.format.sample_rate > 0) s->duration = MediaTime::make(audio.frames, int32_t(audio.format.sample_rate));
    s->audio = std::make_shared<AudioBuffer>(std::move(audio));
    return s;
}

SampleRef make_float_audio_sample(const float* frames, int64_t count, uint32_t channels, double rate, MediaTime pts) {
    AudioBuffer b;
    b.format = AudioFormat::float_interleaved(rate, channels);
    b.frames = count;
    b.buffers.emplace_back(size_t(count) * channels * sizeof(float));
    // A count of 0 skips the copy, so frames may then be null.
    if (count > 0) std::memcpy(b.buffers[0].data(), frames, b.buffers[0].size());
    return make_audio_sample(std::move(b), pts);
}

}  // namespace virodada::media
