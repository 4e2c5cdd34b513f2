/*
 * Turns captured pictures and sound into samples for the writer, with the capture's nanosecond
 * timestamps carried over as media time.
 */
#include "record/samples.hpp"

#include <cstring>

namespace virodada::record::samples {

media::SampleRef from_capture(const capture::VideoFrame& frame) {
    auto image = media::make_frame(media::PixelFormat::BGRA, int(frame.width), int(frame.height));
    size_t row = size_t(frame.width) * 4;
    // Copied row by row since the image's stride may exceed the width × 4 bytes of pixels, 7680
    // for a width of 1920; without data no row is copied.
    for (uint32_t y = 0; y < frame.height && frame.data; ++y) {
        std::memcpy(image->data() + size_t(y) * image->stride(), frame.row(y), row);
    }
    auto s = std::make_shared<media::Sample>();
    s->pts = media::MediaTime::from_ns(frame.pts_ns);
    s->data_ready = frame.complete;
    s->image = std::move(image);
    return s;
}

media::SampleRef from_capture(const capture::AudioBuffer& buffer) {
    return media::make_float_audio_sample(buffer.samples.data(), int64_t(buffer.frames()), buffer.channels,
                                          double(buffer.rate), media::MediaTime::from_ns(buffer.pts_ns));
}

}  // namespace virodada::record::samples
