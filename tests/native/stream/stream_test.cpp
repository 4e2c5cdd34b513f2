// The live encoder's video side driven directly: creation checks, the repeat
// timer on a hand-driven clock, pause, failures and closing.

#include <gtest/gtest.h>

#include <thread>

#include "native/stream/decode.hpp"

namespace vd_test {
namespace {

using virodada::media::ManualClock;
using virodada::media::MediaTime;

constexpr int64_t kInterval = kNs / kFps;

TEST(StreamEncoder, RefusesSettingsOutOfRange) {
    Collector c;
    struct Case {
        bool sink;
        int32_t w, h, fps, vk, ak;
        bool ok;
    } cases[] = {
        {true, 320, 180, 30, 500, 128, true},  {true, 16, 16, 1, 100, 32, true},  {true, 320, 180, 120, 500, 128, true},
        {false, 320, 180, 30, 500, 128, false}, {true, 1281, 720, 30, 500, 128, false},
        {true, 14, 16, 30, 500, 128, false},   {true, 320, 181, 30, 500, 128, false}, {true, 320, 180, 0, 500, 128, false},
        {true, 320, 180, 121, 500, 128, false}, {true, 320, 180, 30, 99, 128, false},
        {true, 320, 180, 30, 500, 31, false},
    };
    for (const auto& k : cases) {
        char err[512] = "untouched";
        VDStream* s = vd_stream_new(k.sink ? c.sink() : nullptr, k.w, k.h, k.fps, k.vk, k.ak, err, sizeof err);
        EXPECT_EQ(s != nullptr, k.ok) << k.w << "x" << k.h << " fps " << k.fps;
        if (s) {
            vd_stream_close(s);
            vd_stream_free(s);
        } else {
            EXPECT_STREQ(err, "invalid stream encoder settings");
        }
    }
    // A short buffer gets the text cut to fit.
    char tiny[8];
    EXPECT_EQ(vd_stream_new(nullptr, 0, 0, 0, 0, 0, tiny, sizeof tiny), nullptr);
    EXPECT_STREQ(tiny, "invalid");
}

// Parameter sets first, repeats one interval apart, the fresh-frame rules
// after a repeat and after a fresh frame, and a pause that leaves no trace
// in the stream's times.
TEST(StreamEncoder, RepeatsHeldFrameAndPausesWithoutAGap) {
    Collector c;
    auto clock = std::make_shared<ManualClock>(50 * kNs);
    auto s = open_stream(c, clock);
    int64_t counts[4];
    auto videos = [&] { return c.count(kStreamVideo); };

    vd_stream_video(s.get(), test_image(kW, kH, 40, 0), MediaTime::zero());
    ASSERT_TRUE(c.wait([&] { return videos() == 1; }));
    ASSERT_EQ(c.frames.size(), 2u);
    EXPECT_EQ(c.frames[0].kind, kStreamParameterSets);
    EXPECT_EQ(c.frames[0].time_ns, 0);
    EXPECT_FALSE(c.frames[0].keyframe);
    // Two parameter sets in Annex-B form: SPS then PPS.
    const auto ps = bytes_of(c.frames[0].payload);
    ASSERT_GE(ps.size(), 10u);
    EXPECT_EQ(std::vector<uint8_t>(ps.begin(), ps.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
    EXPECT_EQ(c.frames[1].kind, kStreamVideo);
    EXPECT_TRUE(c.frames[1].keyframe);
    const auto video = bytes_of(c.frames[1].payload);
    EXPECT_EQ(std::vector<uint8_t>(video.begin(), video.begin() + 4),
              (std::vector<uint8_t>{0, 0, 0, 1}));

    // One interval of silence on the screen is not yet a repeat: the held
    // frame is shown one frame late.
    clock->advance_ns(kInterval);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.drain();
    EXPECT_EQ(videos(), 1u);
    std::vector<int64_t> expected = {0};
    for (int k = 1; k <= 3; ++k) {
        clock->advance_ns(kInterval);
        ASSERT_TRUE(c.wait([&] { return videos() == size_t(k + 1); }));
        expected.push_back(k * kInterval);
    }
    // Counters move just after the frame goes out.
    auto counts_are = [&](int64_t frames, int64_t skipped, int64_t repeats) {
        return c.wait([&] {
            vd_stream_counts(s.get(), counts);
            return counts[0] == frames && counts[1] == skipped && counts[2] == repeats;
        }, std::chrono::seconds(5));
    };
    EXPECT_TRUE(counts_are(1, 0, 3)) << counts[0] << " " << counts[1] << " " << counts[2];

    // A fresh frame not later than the last repeat goes out 1 ms after it.
    vd_stream_video(s.get(), test_image(kW, kH, 80, 1), MediaTime::from_ns(kInterval));
    ASSERT_TRUE(c.wait([&] { return videos() == 5; }));
    expected.push_back(3 * kInterval + 1'000'000);
    // One not later than that fresh frame is skipped.
    vd_stream_video(s.get(), test_image(kW, kH, 90, 2), MediaTime::from_ns(kInterval));
    ASSERT_TRUE(c.wait([&] {
        vd_stream_counts(s.get(), counts);
        return counts[1] == 1;
    }));

    // The held frame is now the fresh one, anchored at its own time (one
    // interval) and host time: its next repeat is due one interval after the
    // frame it followed.
    clock->advance_ns(5 * kInterval);
    ASSERT_TRUE(c.wait([&] { return videos() == 6; }));
    int64_t before_pause = c.of_kind(kStreamVideo).back().time_ns;
    EXPECT_EQ(before_pause, 5 * kInterval);
    expected.push_back(before_pause);

    // Pause for five seconds: nothing is repeated, and afterwards repeats go
    // on from where they stopped.
    vd_stream_pause(s.get(), true);
    clock->advance_ns(5 * kNs);
    vd_stream_video(s.get(), test_image(kW, kH, 100, 3), MediaTime::from_ns(9 * kNs));  // ignored while paused
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    c.drain();
    EXPECT_EQ(videos(), 6u);
    vd_stream_pause(s.get(), false);
    clock->advance_ns(kInterval);
    ASSERT_TRUE(c.wait([&] { return videos() == 7; }));
    expected.push_back(before_pause + kInterval);

    std::vector<int64_t> times;
    for (const auto& f : c.of_kind(kStreamVideo)) times.push_back(f.time_ns);
    EXPECT_EQ(times, expected);
    // Parameter sets went out once; everything decodes at the stream size.
    EXPECT_EQ(c.count(kStreamParameterSets), 1u);
    auto pictures = decode_video(c.frames);
    ASSERT_EQ(pictures.size(), 7u);
    for (const auto& p : pictures) EXPECT_EQ(std::pair(p.width, p.height), std::pair(kW, kH));
    EXPECT_TRUE(counts_are(2, 1, 5)) << counts[0] << " " << counts[1] << " " << counts[2];
}

// Pushes images the scaler refuses until `failures` of them were taken (a
// pending image replaced by the next one is skipped, not failed).
void push_refused(VDStream* s, int failures) {
    int64_t counts[4];
    vd_stream_counts(s, counts);
    int64_t skipped0 = counts[1];
    auto empty = virodada::media::make_frame(virodada::media::PixelFormat::BGRA, 0, 0);
    for (int pushed = 0; pushed - (counts[1] - skipped0) < failures; ++pushed) {
        vd_stream_video(s, empty, MediaTime::from_ns(pushed));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        vd_stream_counts(s, counts);
    }
}

TEST(StreamEncoder, FifteenVideoFailuresInARowEndTheStream) {
    Collector c;
    auto clock = std::make_shared<ManualClock>(0);
    auto s = open_stream(c, clock);
    int64_t t = 0;
    auto good = [&] {
        size_t before = c.count(kStreamVideo);
        t += kInterval;
        vd_stream_video(s.get(), test_image(kW, kH, 60, int(t / kInterval)), MediaTime::from_ns(t));
        return c.wait([&] { return c.count(kStreamVideo) == before + 1; });
    };

    StderrCapture capture;
    push_refused(s.get(), 14);
    ASSERT_TRUE(good());  // resets the count
    push_refused(s.get(), 14);
    ASSERT_TRUE(good());  // also shows the 14 refusals were handled
    EXPECT_FALSE(c.shared->stopped());
    push_refused(s.get(), 15);
    ASSERT_TRUE(c.wait([&] { return c.shared->stopped(); }));
    push_refused(s.get(), 20);  // no second call
    std::string err = capture.take();

    EXPECT_EQ(c.shared->error(), "the stream video encoder failed");
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("virodada: stream video scaling failed (-1); the recording continues\n"), 1u) << err;
    EXPECT_EQ(count("virodada: stream stopped: the stream video encoder failed\n"), 1u) << err;

    // No longer wanted: fresh frames are neither encoded nor repeated.
    int64_t counts[4];
    vd_stream_counts(s.get(), counts);
    vd_stream_video(s.get(), test_image(kW, kH, 70, 5), MediaTime::from_ns(100 * kNs));
    clock->advance_ns(kNs);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    int64_t after[4];
    vd_stream_counts(s.get(), after);
    EXPECT_EQ(after[0], counts[0]);
    EXPECT_EQ(after[2], counts[2]);
}

// After close no callback runs: the feed is freed at once while frames,
// audio and repeat ticks keep coming (AddressSanitizer would catch a late
// callback), and the handle outlives its release while someone holds it.
TEST(StreamEncoder, CloseStopsEveryCallback) {
    auto c = std::make_unique<Collector>();
    auto clock = std::make_shared<ManualClock>(0);
    char err[512] = {};
    VDStream* s = vd_stream_new(c->sink(), kW, kH, kFps, 500, 128, err, sizeof err, clock);
    ASSERT_NE(s, nullptr) << err;
    std::vector<float> audio(2 * 4800, 0.1f);
    for (int i = 0; i < 5; ++i) {
        vd_stream_video(s, test_image(kW, kH, 50, i), MediaTime::make(i, kFps));
        vd_stream_audio(s, audio.data(), 4800, int64_t(i) * 4800);
    }
    ASSERT_TRUE(c->wait([&] { return c->count(kStreamVideo) >= 1 && c->count(kStreamAudio) >= 1; }));
    clock->advance_ns(kNs);
    vd_stream_close(s);
    c.reset();

    int64_t counts[4], after[4];
    vd_stream_counts(s, counts);
    for (int i = 5; i < 10; ++i) {
        vd_stream_video(s, test_image(kW, kH, 50, i), MediaTime::make(i, kFps));
        vd_stream_audio(s, audio.data(), 4800, int64_t(i) * 4800);
        vd_stream_pause(s, i % 2 == 0);
        clock->advance_ns(kNs);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    vd_stream_counts(s, after);
    EXPECT_EQ(std::vector<int64_t>(after, after + 4), std::vector<int64_t>(counts, counts + 4));
    vd_stream_close(s);  // a second close is harmless
    vd_stream_free(s);

    // Null handles are ignored everywhere.
    vd_stream_video(nullptr, nullptr, MediaTime::zero());
    vd_stream_audio(nullptr, audio.data(), 10, 0);
    vd_stream_pause(nullptr, true);
    vd_stream_counts(nullptr, counts);
    vd_stream_close(nullptr);
    vd_stream_free(nullptr);
}

TEST(StreamFeed, EmitFailAndWantedFollowTheFeedState) {
    Collector c;
    EXPECT_TRUE(vd_stream_wanted(c.sink()));
    EXPECT_FALSE(vd_stream_wanted(nullptr));
    const uint8_t bytes[] = {1, 2, 3};
    vd_stream_emit(c.sink(), 1, 7, 42, bytes, 3);
    vd_stream_emit(c.sink(), 9, 0, 43, nullptr, 0);  // unknown kind: never queued
    vd_stream_emit(c.sink(), 1, 0, 44, nullptr, 3);  // no bytes behind a length: nothing
    vd_stream_emit(nullptr, 1, 0, 45, bytes, 3);
    c.drain();
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_TRUE(c.frames[0].keyframe);
    EXPECT_EQ(c.frames[0].time_ns, 42);
    EXPECT_EQ(bytes_of(c.frames[0].payload), (std::vector<uint8_t>{1, 2, 3}));

    // A publisher of another protocol wants nothing, for good.
    c.shared->set_handshake(virodada::stream::Handshake::Mismatched);
    EXPECT_FALSE(vd_stream_wanted(c.sink()));
    c.shared->set_handshake(virodada::stream::Handshake::Matched);
    EXPECT_FALSE(vd_stream_wanted(c.sink()));

    StderrCapture capture;
    vd_stream_fail(c.sink(), "bad \xff byte");
    vd_stream_fail(c.sink(), "second");
    vd_stream_fail(nullptr, "ignored");
    std::string err = capture.take();
    EXPECT_EQ(err, "virodada: stream stopped: bad \xEF\xBF\xBD byte\n");
    EXPECT_EQ(c.shared->error(), "bad \xEF\xBF\xBD byte");
    EXPECT_FALSE(vd_stream_wanted(c.sink()));
    vd_stream_emit(c.sink(), 1, 0, 46, bytes, 3);
    c.drain();
    EXPECT_EQ(c.frames.size(), 1u);

    // A full lane drops and counts, per kind of track.
    auto shared = std::make_shared<virodada::stream::Shared>(
        virodada::stream::lane::Limits{.video_bytes = 3, .audio_bytes = 3});
    virodada::stream::StreamFeed feed(shared);
    vd_stream_emit(feed.sink(), 1, 0, 0, bytes, 3);
    vd_stream_emit(feed.sink(), 1, 0, 1, bytes, 3);
    vd_stream_emit(feed.sink(), 3, 0, 2, bytes, 3);
    EXPECT_EQ(shared->queued(), 1u);
    EXPECT_EQ(shared->dropped(), 1u);
    EXPECT_EQ(shared->dropped_audio(), 1u);
}

}  // namespace
}  // namespace vd_test
