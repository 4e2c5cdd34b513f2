/*
 * Wraps captured pictures and audio as media samples that share the capture's memory; only
 * `float_pcm` copies, once, when the buffer is made.
 */
#include "platform/capture/capture.hpp"

#include <cstring>

namespace virodada::capture {

std::shared_ptr<const media::AudioBuffer> float_pcm(const float* interleaved, size_t frames, uint32_t channels,
                                                    uint32_t rate) {
    auto pcm = std::make_shared<media::AudioBuffer>();
    pcm->format = media::AudioFormat::float_interleaved(rate, channels);
    pcm->frames = int64_t(frames);
    // The size is in bytes: 480 stereo frames take 480 * 2 * 4 = 3840.
    pcm->buffers.emplace_back(frames * channels * sizeof(float));
    if (frames && interleaved) std::memcpy(pcm->buffers[0].data(), interleaved, pcm->buffers[0].size());
    return pcm;
}

media::SampleRef to_sample(const VideoFrame& frame) {
    // Passing `storage` along keeps the pixels alive as long as the image.
    auto image = media::wrap_bgra(int(frame.width), int(frame.height), frame.data, int(frame.stride), frame.storage);
    auto s = std::make_shared<media::Sample>();
    s->pts = media::MediaTime::from_ns(frame.pts_ns);
    s->data_ready = frame.complete;
    s->image = std::move(image);
    return s;
}

media::SampleRef to_sample(const AudioBuffer& buffer) {
    auto s = std::make_shared<media::Sample>();
    s->pts = media::MediaTime::from_ns(buffer.pts_ns);
    // Kept as a fraction: 480 frames at 48000 are exactly 10 ms. Without a rate the duration stays
    // at its default.
    if (buffer.rate() > 0) s->duration = media::MediaTime::make(int64_t(buffer.frames()), int32_t(buffer.rate()));
    s->audio = buffer.pcm;
    s->discontinuity = buffer.discontinuity;
    return s;
}

}  // namespace virodada::capture
