// A take as the recording engine runs it: screen frames and system audio go
// into a real recording writer with the live encoder attached; what the
// encoder emits is decoded with libavcodec.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "native/stream/decode.hpp"
#include "native/writer/writer.hpp"
#include "testing/temp_dir.hpp"

namespace vd_test {
namespace {

using virodada::media::ManualClock;
using virodada::media::MediaTime;

constexpr int kCanvasW = 320, kCanvasH = 180;
constexpr int kStreamW = 160, kStreamH = 90;
constexpr int kFrames = 90;
constexpr int kPauseAt = 45;
constexpr int64_t kChunk = 48000 / kFps;
constexpr double kToneHz = 440;

struct WriterDeleter {
    void operator()(VDWriter* w) const { vd_writer_free(w); }
};

std::vector<float> tone(int64_t first, int64_t count) {
    std::vector<float> v(size_t(count) * 2);
    for (int64_t i = 0; i < count; ++i)
        v[2 * i] = v[2 * i + 1] = 0.4f * float(std::sin(2 * std::numbers::pi * kToneHz * double(first + i) / 48000));
    return v;
}

TEST(StreamTake, WriterFeedsTheEncoderOnTheRecordingTimeline) {
    TempDir dir;
    auto clock = std::make_shared<ManualClock>(7 * kNs);
    char err[1024] = {};
    std::unique_ptr<VDWriter, WriterDeleter> w(vd_writer_new((dir.path() / "take.mp4").c_str(), kCanvasW, kCanvasH,
                                                             false, true, false, false, false, false, err, sizeof err,
                                                             clock));
    ASSERT_TRUE(w) << err;
    Collector c;
    StreamPtr s(vd_stream_new(c.sink(), kStreamW, kStreamH, kFps, 500, 128, err, 512, clock));
    ASSERT_TRUE(s) << err;
    vd_writer_attach_stream(w.get(), s.get());

    // The source clock runs on through the pause; the timeline does not.
    MediaTime base = MediaTime::from_ns(7 * kNs);
    int64_t counts[4];
    for (int i = 0; i < kFrames; ++i) {
        if (i == kPauseAt) {
            vd_writer_pause(w.get(), true);
            clock->advance_ns(2 * kNs);
            base = base + MediaTime::from_ns(2 * kNs);
            vd_writer_pause(w.get(), false);
        }
        MediaTime pts = base + MediaTime::make(i, kFps);
        // The stamps are on the writer's clock, as a capture's are: each
        // buffer is handed over once its frame's time has passed, so the
        // pause begins and ends between two buffers.
        clock->set_ns((pts + MediaTime::make(1, kFps)).count(kNs));
        vd_writer_push(w.get(),
                       virodada::media::make_video_sample(test_image(kCanvasW, kCanvasH, uint8_t(20 + i), i), pts,
                                                          MediaTime::make(1, kFps)),
                       kSampleScreen);
        auto audio = tone(i * kChunk, kChunk);
        vd_writer_push(w.get(), virodada::media::make_float_audio_sample(audio.data(), kChunk, 2, 48000, pts),
                       kSampleSystemAudio);
        // One frame at a time, so none is coalesced away, and each taken by
        // the file's encoder too before the next: on a busy machine that
        // encoder may fall behind the live one, and a picture that finds its
        // allowance full is dropped before either sees it.
        ASSERT_TRUE(c.wait([&] {
            vd_stream_counts(s.get(), counts);
            return counts[0] + counts[1] == i + 1 && vd_writer_pending(w.get()) == 0 &&
                   vd_writer_encoding(w.get()) == 0;
        })) << i << ": " << counts[0] + counts[1] << " pictures reached the live encoder, "
            << vd_writer_drops(w.get()) << " dropped by the writer";
    }
    uint64_t written = 0;
    ASSERT_TRUE(vd_writer_finish(w.get(), err, sizeof err, &written)) << err;
    EXPECT_EQ(written, uint64_t(kFrames));
    c.wait([&] { return c.count(kStreamAudio) >= 138; }, std::chrono::seconds(5));
    vd_stream_counts(s.get(), counts);
    s.reset();  // closes
    c.drain();
    EXPECT_EQ(counts[0], kFrames);
    EXPECT_EQ(counts[1], 0);
    EXPECT_EQ(counts[2], 0);
    EXPECT_EQ(counts[3], 0);

    // Order: parameter sets before the first access unit, the
    // AudioSpecificConfig before the first AAC frame at the same time.
    auto first = [&](uint8_t kind) {
        for (size_t i = 0; i < c.frames.size(); ++i)
            if (c.frames[i].kind == kind) return i;
        return c.frames.size();
    };
    ASSERT_LT(first(kStreamParameterSets), first(kStreamVideo));
    ASSERT_LT(first(kStreamAudioConfig), first(kStreamAudio));
    EXPECT_EQ(c.count(kStreamParameterSets), 1u);
    EXPECT_EQ(c.count(kStreamAudioConfig), 1u);
    EXPECT_EQ(c.frames[first(kStreamAudioConfig)].time_ns, 0);
    EXPECT_EQ(c.frames[first(kStreamAudioConfig)].payload.size() >= 2 &&
                  (bytes_of(c.frames[first(kStreamAudioConfig)].payload)[0] & 0xF8) == 0x10,
              true);

    // Video: every frame at its timeline time in nanoseconds, the pause
    // leaving no gap; key frames every two seconds' worth of frames.
    auto video = c.of_kind(kStreamVideo);
    ASSERT_EQ(video.size(), size_t(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_EQ(video[i].time_ns, MediaTime::make(i, kFps).count(kNs)) << i;
        EXPECT_EQ(video[i].keyframe, i % (2 * kFps) == 0) << i;
    }
    auto pictures = decode_video(c.frames);
    ASSERT_EQ(pictures.size(), size_t(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_EQ(pictures[i].width, kStreamW);
        EXPECT_EQ(pictures[i].height, kStreamH);
        EXPECT_EQ(pictures[i].key, i % (2 * kFps) == 0) << i;
    }
    // The picture follows the screen (grey level 20 + i, BT.709 video range).
    EXPECT_LT(pictures[5].luma, pictures[80].luma);

    // Audio: frames 1024 samples apart from time 0, covering what the writer
    // handed over except what the encoder still held (its look-ahead and the
    // unfinished frame).
    auto aac = c.of_kind(kStreamAudio);
    for (size_t k = 0; k < aac.size(); ++k) EXPECT_EQ(aac[k].time_ns, int64_t(k) * 1024 * kNs / 48000) << k;
    auto decoded = decode_audio(c.frames);
    int64_t handed = kFrames * kChunk;
    EXPECT_EQ(int64_t(decoded.size()), int64_t(aac.size()) * 1024);
    EXPECT_LE(int64_t(decoded.size()), handed);
    EXPECT_GT(int64_t(decoded.size()), handed - 3 * 1024);
    // Sample n of the stream is sample n of the take: the tone lines up.
    auto expected = tone(0, handed);
    double dot = 0, ea = 0, eb = 0;
    for (size_t n = 4800; n < decoded.size() - 1024; ++n) {
        dot += double(decoded[n]) * expected[2 * n];
        ea += double(decoded[n]) * decoded[n];
        eb += double(expected[2 * n]) * expected[2 * n];
    }
    EXPECT_GT(dot / std::sqrt(ea * eb), 0.95);
}

}  // namespace
}  // namespace vd_test
