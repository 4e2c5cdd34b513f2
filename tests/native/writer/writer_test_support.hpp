#pragma once
// Synthetic takes for the writer tests: flat-colour screen frames, tones,
// a hand-driven host clock.

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "native/core/clock.hpp"
#include "native/core/frame.hpp"
#include "native/writer/writer.hpp"

namespace vd_test {

using virodada::media::FrameRef;
using virodada::media::MediaTime;

inline constexpr int64_t kSecond = 1'000'000'000;

inline FrameRef bgra_frame(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
    auto f = virodada::media::make_frame(virodada::media::PixelFormat::BGRA, w, h);
    for (int y = 0; y < h; ++y) {
        uint8_t* p = f->data() + size_t(y) * f->stride();
        for (int x = 0; x < w; ++x) {
            p[4 * x] = b;
            p[4 * x + 1] = g;
            p[4 * x + 2] = r;
            p[4 * x + 3] = 255;
        }
    }
    return f;
}

// Frame n of a 30 fps screen stream starting at host time `start_ns`.
inline virodada::media::SampleRef screen(const FrameRef& f, int64_t n, int64_t start_ns = 0) {
    return virodada::media::make_video_sample(f, MediaTime::from_ns(start_ns) + MediaTime::make(n, 30),
                                              MediaTime::make(1, 30));
}

// `count` frames of a sine tone at 48 kHz stereo float, beginning at sample
// `first` of the tone (so chunks join up).
inline virodada::media::SampleRef tone(int64_t first, int64_t count, double freq, float amp, int64_t at_ns,
                                       uint32_t channels = 2) {
    std::vector<float> v(size_t(count) * channels);
    for (int64_t i = 0; i < count; ++i)
        for (uint32_t c = 0; c < channels; ++c)
            v[size_t(i) * channels + c] =
                amp * float(std::sin(2 * std::numbers::pi * freq * double(first + i) / 48000.0));
    return virodada::media::make_float_audio_sample(v.data(), count, channels, 48000, MediaTime::from_ns(at_ns));
}

struct WriterDeleter {
    void operator()(VDWriter* w) const { vd_writer_free(w); }
};
using WriterPtr = std::unique_ptr<VDWriter, WriterDeleter>;

// Waits until the writer has handled everything pushed so far and its
// encoders have taken every picture.
inline void settle(VDWriter* w) {
    while (vd_writer_pending(w) != 0 || vd_writer_encoding(w) != 0) std::this_thread::yield();
}

}  // namespace vd_test
