/*
 * Drives the native writer from a manual clock, so the timestamps of a take depend on its sample
 * count and not on how fast the test runs. Each pass pushes one grey screen frame and one
 * microphone chunk with the same time, then settles the writer before the clock moves on.
 * Finishing comes last, and a writer that cannot be made or finished ends in a runtime_error with
 * the writer's text.
 */
#include "transcript/jobs/recording.hpp"

#include <stdexcept>
#include <string>

#include "native/core/clock.hpp"
#include "native/writer/writer.hpp"
#include "native/writer/writer_test_support.hpp"

namespace vd_test {

void record_take(const std::filesystem::path& path, const std::vector<int16_t>& mic, bool editable) {
    constexpr int kW = 64, kH = 48;
    char err[1024] = {};
    auto clock = std::make_shared<virodada::media::ManualClock>(0);
    WriterPtr w(vd_writer_new(path.c_str(), kW, kH, true, false, false, false, false, editable, err, sizeof err, clock));
    if (!w) throw std::runtime_error(std::string("writer: ") + err);
    auto gray = bgra_frame(kW, kH, 128, 128, 128);
    // 1/30 s of sound a frame, raised from 16 kHz to the writer's 48 kHz.
    const int64_t frames = int64_t(mic.size()) / 533 + 1;
    std::vector<float> chunk(1600);
    // An empty `mic` still gives one frame of silence; 16,000 samples give 31 frames, the last
    // filled up with zeros.
    for (int64_t n = 0; n < frames; ++n) {
        const int64_t at = n * kSecond / 30;
        clock->set_ns(at);
        vd_writer_push(w.get(), screen(gray, n), kSampleScreen);
        for (int i = 0; i < 1600; ++i) {
            // Output sample 4 falls at source position 1.33, a third of the way from mic[1] to
            // mic[2].
            const double src = double(n * 1600 + i) / 3.0;
            const size_t k = size_t(src);
            const double a = k < mic.size() ? mic[k] : 0, b = k + 1 < mic.size() ? mic[k + 1] : a;
            chunk[size_t(i)] = float((a + (b - a) * (src - double(k))) / 32768.0);
        }
        vd_writer_push(w.get(),
                       virodada::media::make_float_audio_sample(chunk.data(), 1600, 1, 48000,
                                                                virodada::media::MediaTime::from_ns(at)),
                       kSampleMicrophone);
        settle(w.get());
    }
    clock->set_ns(frames * kSecond / 30);
    char text[1024] = {};
    uint64_t written = 0;
    if (!vd_writer_finish(w.get(), text, sizeof text, &written)) throw std::runtime_error(std::string("finish: ") + text);
}

}  // namespace vd_test
