// The live encoder's audio path driven directly: run restarts and overlaps,
// silence filled behind a repeating picture, and encoder failures.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "native/stream/decode.hpp"

namespace vd_test {
namespace {

using virodada::media::ManualClock;
using virodada::media::MediaTime;


int64_t ns_at(int64_t index) { return index * kNs / 48000; }

std::vector<float> block(size_t frames, float value = 0.2f) { return std::vector<float>(2 * frames, value); }

std::vector<int64_t> audio_times(const Collector& c) {
    std::vector<int64_t> t;
    for (const auto& f : c.of_kind(kStreamAudio)) t.push_back(f.time_ns);
    return t;
}

TEST(StreamAudio, RunsRestartOnGapsAndDropOverlaps) {
    Collector c;
    auto s = open_stream(c, std::make_shared<ManualClock>(0));
    auto big = block(48001);
    vd_stream_audio(s.get(), big.data(), 48001, 0);  // more than a second: ignored
    auto b = block(4800);
    vd_stream_audio(s.get(), b.data(), 4800, 5000);  // the run starts here
    vd_stream_audio(s.get(), b.data(), 480, 9560);   // overlaps by 240: keeps the last 240
    vd_stream_audio(s.get(), b.data(), 4800, 10040);  // follows on
    vd_stream_audio(s.get(), b.data(), 4800, -5);     // negative index: ignored
    vd_stream_audio(s.get(), b.data(), 0, 20000);     // empty: ignored
    vd_stream_audio(s.get(), b.data(), 4800, 96000);  // a gap: the encoder restarts

    // Run one: 9840 samples, 9 frames in, 8 packets out, the first at the
    // run's start minus the 1024-sample priming. Run two: 4 in, 3 out.
    ASSERT_TRUE(c.wait([&] { return c.count(kStreamAudio) == 11; }));
    std::vector<int64_t> expected;
    for (int k = 0; k < 8; ++k) expected.push_back(ns_at(5000 - 1024 + 1024 * k));
    for (int k = 0; k < 3; ++k) expected.push_back(ns_at(96000 - 1024 + 1024 * k));
    EXPECT_EQ(audio_times(c), expected);
    ASSERT_EQ(c.count(kStreamAudioConfig), 1u);
    EXPECT_EQ(c.frames.front().kind, kStreamAudioConfig);
    EXPECT_EQ(c.frames.front().time_ns, ns_at(5000 - 1024));
    int64_t counts[4];
    vd_stream_counts(s.get(), counts);
    EXPECT_EQ(counts[3], 1);
}

// A screen that stops sending frames keeps the picture repeating; audio that
// lags it by more than 0.75 s is filled with silence up to 0.6 s behind, and
// real audio arriving later for that range is dropped.
TEST(StreamAudio, SilenceFillsBehindRepeatingVideo) {
    Collector c;
    auto clock = std::make_shared<ManualClock>(0);
    auto s = open_stream(c, clock);
    vd_stream_video(s.get(), test_image(kW, kH, 60), MediaTime::zero());
    ASSERT_TRUE(c.wait([&] { return c.count(kStreamVideo) == 1; }));
    clock->advance_ns(kNs);
    // The repeat lands at 1 s - 1/30 s = sample 46400; silence goes up to
    // 46400 - 28800 = 17600, cut to whole 480-sample blocks: 17280. That is
    // 16 AAC frames in, 15 packets out, the first of them priming.
    ASSERT_TRUE(c.wait([&] { return c.count(kStreamAudio) == 14; }));
    EXPECT_EQ(c.of_kind(kStreamVideo).back().time_ns, kNs - kNs / kFps);

    auto late = block(9600, 0.5f);
    vd_stream_audio(s.get(), late.data(), 9600, 0);       // wholly covered: dropped
    vd_stream_audio(s.get(), late.data(), 960, 16800);    // partly covered: the last 480 stay
    vd_stream_audio(s.get(), late.data(), 4800, 17760);   // follows on
    // 17280 + 480 + 4800 = 22560 samples: 22 frames in, 20 packets emitted.
    ASSERT_TRUE(c.wait([&] { return c.count(kStreamAudio) == 20; }));
    std::vector<int64_t> expected;
    for (int k = 0; k < 20; ++k) expected.push_back(ns_at(1024 * k));
    EXPECT_EQ(audio_times(c), expected);
    int64_t counts[4];
    vd_stream_counts(s.get(), counts);
    EXPECT_EQ(counts[3], 0);

    // The filled part decodes as silence; the late audio starts after it.
    auto decoded = decode_audio(c.frames);
    ASSERT_EQ(decoded.size(), 20u * 1024);
    float loudest = 0;
    for (size_t n = 0; n < 16000; ++n) loudest = std::max(loudest, std::abs(decoded[n]));
    EXPECT_LT(loudest, 0.01f);
    float later = 0;
    for (size_t n = 18000; n < decoded.size(); ++n) later = std::max(later, std::abs(decoded[n]));
    EXPECT_GT(later, 0.2f);
}

TEST(StreamAudio, TenEncodeFailuresInARowEndTheStream) {
    Collector c;
    auto s = open_stream(c, std::make_shared<ManualClock>(0));
    int64_t at = 0;
    // FFmpeg's encoder refuses non-finite input; each such block fails once
    // and ends its run.
    auto refused = [&](int n) {
        auto nan = block(2048, std::nanf(""));
        for (int i = 0; i < n; ++i, at += 4096) vd_stream_audio(s.get(), nan.data(), 2048, at);
    };
    auto good = [&] {
        size_t before = c.count(kStreamAudio);
        auto b = block(4096);
        vd_stream_audio(s.get(), b.data(), 4096, at);
        at += 4096;
        return c.wait([&] { return c.count(kStreamAudio) == before + 3; });
    };

    StderrCapture capture;
    refused(9);
    ASSERT_TRUE(good());
    refused(9);
    ASSERT_TRUE(good());  // the nine were handled before it, and reset the count
    EXPECT_FALSE(c.shared->stopped());
    refused(10);
    ASSERT_TRUE(c.wait([&] { return c.shared->stopped(); }));
    c.drain();
    size_t at_stop = c.count(kStreamAudio);
    refused(12);
    auto b = block(4096);
    vd_stream_audio(s.get(), b.data(), 4096, at);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string err = capture.take();

    EXPECT_EQ(c.shared->error(), "the stream audio encoder failed");
    EXPECT_NE(err.find("virodada: stream audio encode failed (-22); the recording continues\n"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("the recording continues"), err.rfind("the recording continues")) << err;
    EXPECT_EQ(err.find("virodada: stream stopped: "), err.rfind("virodada: stream stopped: ")) << err;
    // Not wanted any more: nothing further is encoded.
    c.drain();
    EXPECT_EQ(c.count(kStreamAudio), at_stop);
}

}  // namespace
}  // namespace vd_test
