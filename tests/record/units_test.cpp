// The engine's rules that need no capture: encoded sizes, the letterbox,
// stream sizes and the live stream's life, audio settings, the switch gate
// and the finishing texts.
#include <gtest/gtest.h>

#include <thread>

#include "base/thread.hpp"
#include "native/core/queue.hpp"
#include "record/record.hpp"

using namespace virodada;
using namespace virodada::record;
using frame::CaptureResolution;
using frame::Frame;

// Each row goes through video_frame and the size is checked against the last two numbers. Auto on
// a native frame keeps the display's size but rounds odd sides down to even ones, so 1513x983
// gives 1512x982, and a side never falls below 2. A landscape or portrait frame under Auto gets a
// fixed 1920x1080 or 1080x1920, whatever the display or zoom.
TEST(VideoFrame, EncodedSizeFollowsFramingAndResolution) {
    struct Case {
        Frame frame;
        CaptureResolution res;
        // Share of the framed area that is shown. With FullHd it limits the result: a quarter of
        // 1280x720 is 320x180, and that is not enlarged to 1920x1080.
        double scale;
        uint32_t w, h;
        uint32_t want_w, want_h;
    };
    Case cases[] = {
        {Frame::Native, CaptureResolution::Auto, 1, 1512, 982, 1512, 982},
        {Frame::Native, CaptureResolution::Auto, 1, 1513, 983, 1512, 982},
        {Frame::Native, CaptureResolution::Auto, 1, 1, 1, 2, 2},
        {Frame::Landscape, CaptureResolution::Auto, 1, 1280, 1024, 1920, 1080},
        {Frame::Portrait, CaptureResolution::Auto, 0.5, 1280, 1024, 1080, 1920},
        {Frame::Native, CaptureResolution::FullHd, 1, 2560, 1440, 1920, 1080},
        {Frame::Native, CaptureResolution::FullHd, 1, 1280, 720, 1280, 720},
        {Frame::Native, CaptureResolution::UltraHd, 1, 5120, 2880, 3840, 2160},
        {Frame::Landscape, CaptureResolution::FullHd, 0.25, 1280, 720, 320, 180},
    };
    for (const auto& c : cases) {
        frame::Framing f{c.frame, c.res, {0.5, 0.5, c.scale}};
        screen::StreamConfig base;
        base.width = c.w;
        base.height = c.h;
        auto vf = stream_config::video_frame(base, c.w, c.h, f, c.w, c.h);
        EXPECT_EQ(vf.width, c.want_w) << fmt::format("{} on {}x{}", f, c.w, c.h);
        EXPECT_EQ(vf.height, c.want_h) << fmt::format("{} on {}x{}", f, c.w, c.h);
        EXPECT_EQ(vf.config.width, vf.width);
        EXPECT_TRUE(vf.config.scales_to_fit);
        // An assertion, not an expectation, because the optional is dereferenced just below and an
        // empty one would be undefined behaviour.
        ASSERT_TRUE(vf.config.source_rect);
        frame::Rect r = f.source_rect(c.w, c.h);
        EXPECT_EQ(*vf.config.source_rect, (capture::Rect{r.x, r.y, r.w, r.h}));
    }
}

// With both sources off, the base's rate and channel count must come through untouched; 44100 and
// 6 differ from what the function sets itself, so an overwrite would show.
TEST(AudioConfig, SetsSourcesDeviceAndChannelsOnlyWhenSomethingIsOn) {
    screen::StreamConfig base;
    base.sample_rate = 44100;
    base.channel_count = 6;
    auto none = stream_config::audio_config(base, false, "mic-1", false);
    EXPECT_FALSE(none.captures_audio);
    EXPECT_FALSE(none.captures_microphone);
    EXPECT_EQ(none.sample_rate, 44100u);
    EXPECT_EQ(none.channel_count, 6u);

    // A microphone alone is recorded in mono at 48000 Hz, replacing the base's 6 channels and
    // 44100.
    auto mic = stream_config::audio_config(base, true, "mic-1", false);
    EXPECT_EQ(mic.microphone_device, "mic-1");
    EXPECT_EQ(mic.channel_count, 1u);
    EXPECT_EQ(mic.sample_rate, 48000u);
    // "default" is not a device id: it must leave the device unset, just as passing no name does.
    EXPECT_FALSE(stream_config::audio_config(base, true, "default", false).microphone_device);
    EXPECT_FALSE(stream_config::audio_config(base, true, "", false).microphone_device);
    // System audio brings the count to two channels even with the microphone on, and the process's
    // own sound is kept out of the capture.
    auto both = stream_config::audio_config(base, true, std::nullopt, true);
    EXPECT_TRUE(both.captures_audio && both.captures_microphone && both.excludes_current_process_audio);
    EXPECT_EQ(both.channel_count, 2u);

    // The microphone is recognised from the context added around the root error, since "No such
    // entity" alone says nothing about the source.
    EXPECT_TRUE(stream_config::is_microphone_error(Error("No such entity").add_context("Microphone capture failed")));
    EXPECT_FALSE(stream_config::is_microphone_error(Error("system audio capture failed")));
}

TEST(Canvas, FitLetterboxesAndHandlesEmptySizes) {
    using canvas::Placement;
    EXPECT_EQ(canvas::fit(1920, 1080, 1920, 1080), (Placement{0, 0, 1920, 1080}));
    // Traced: the width limits the scale to 1080/1920 = 0.5625, so the height is 607.5, rounded to
    // 608, and the bars are (1920 - 608) / 2 = 656 each.
    EXPECT_EQ(canvas::fit(1920, 1080, 1080, 1920), (Placement{0, 656, 1080, 608}));
    EXPECT_EQ(canvas::fit(1080, 1920, 1920, 1080), (Placement{656, 0, 608, 1080}));
    // A source with a zero side has no aspect ratio to keep, so it fills the canvas; an empty
    // canvas still yields a 1x1 placement.
    EXPECT_EQ(canvas::fit(0, 1080, 1280, 720), (Placement{0, 0, 1280, 720}));
    EXPECT_EQ(canvas::fit(100, 100, 0, 0), (Placement{0, 0, 1, 1}));
    // The native rule agrees.
    for (auto [sw, sh, cw, ch] : {std::array<uint32_t, 4>{1920, 1080, 1080, 1920}, {1080, 1920, 1920, 1080},
                                  {640, 480, 1920, 1080}, {1000, 10, 64, 64}}) {
        uint32_t x, y, w, h;
        // Both versions must round alike, or the picture would shift between them. 1000x10 in
        // 64x64 is the hard case, as its scaled height is only 0.64 of a pixel.
        vd_fit(sw, sh, cw, ch, &x, &y, &w, &h);
        EXPECT_EQ(canvas::fit(sw, sh, cw, ch), (Placement{x, y, w, h})) << sw << "x" << sh << " in " << cw << "x" << ch;
    }
}

TEST(Live, StreamSizeIsNeverLargerThanTheRecording) {
    using live::StreamSize;
    // The last argument caps the height and the width follows the aspect ratio: 720 / 1080 * 1920
    // = 1280. A cap above the recording's height changes nothing.
    EXPECT_EQ(live::stream_size(1920, 1080, 720), (StreamSize{1280, 720}));
    EXPECT_EQ(live::stream_size(1920, 1080, 2160), (StreamSize{1920, 1080}));
    EXPECT_EQ(live::stream_size(3840, 2160, 2160), (StreamSize{3840, 2160}));
    EXPECT_EQ(live::stream_size(5120, 2880, 2160), (StreamSize{3840, 2160}));
    // The size has a floor of 16 a side, which wins even over a smaller recording.
    EXPECT_EQ(live::stream_size(10, 10, 1080), (StreamSize{16, 16}));
}

TEST(Live, AStreamThatCannotStartLeavesTheTakeWithoutOne) {
    // Capturing has to begin before the call, because the reason is printed while start_live runs
    // and the caller gets only an empty result.
    testing::internal::CaptureStderr();
    auto live = live::start_live(stream::StreamConfig{}, 320, 180, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(live);
    EXPECT_NE(err.find("virodada: stream not started: ingest URL must start with rtmp:// or rtmps://"),
              std::string::npos)
        << err;
    EXPECT_FALSE(live::start_live(std::nullopt, 320, 180, nullptr));
}

namespace {

// A publisher session without a publisher: the frames the encoder emits
// stay on its feed's queue, and every call is noted.
struct NotedSession final : stream::StreamSession {
    // Limits too high to be reached, so no emitted frame is lost to a full queue; at half the
    // maximum, two of them still add up without wrapping.
    std::shared_ptr<stream::Shared> state = std::make_shared<stream::Shared>(
        stream::lane::Limits{UINT64_MAX / 2, UINT64_MAX / 2, UINT64_MAX / 2, UINT64_MAX / 2});
    // Copies of a latch share its state. The tests copy them before handing the session over and
    // can still ask them after it has been destroyed.
    media::Latch finished, killed, dropped;
    std::shared_ptr<stream::Shared> shared() const override { return state; }
    stream::ExitOutcome finish() override {
        finished.signal();
        return {};
    }
    stream::ExitOutcome kill_now() override {
        killed.signal();
        return {};
    }
    ~NotedSession() override { dropped.signal(); }
};

// Starts `session` as the stream's session, once.
live::LiveEnvironment with_session(std::unique_ptr<NotedSession>& session) {
    // The session moves into a shared holder, which keeps the lambda copyable, as a bare
    // unique_ptr would not. All copies see the same slot, so "once" holds across them, and the
    // caller's pointer is null afterwards.
    auto held = std::make_shared<std::unique_ptr<NotedSession>>(std::move(session));
    return {[held](const stream::StreamConfig&) -> Result<std::unique_ptr<stream::StreamSession>> {
                if (!*held) return fail("started twice");
                return std::unique_ptr<stream::StreamSession>(std::move(*held));
            },
            nullptr};
}

}  // namespace

TEST(Live, AnEncoderThatCannotBeMadeKillsThePublisherAndSaysWhy) {
    auto session = std::make_unique<NotedSession>();
    // Taken now, because with_session empties the pointer.
    auto killed = session->killed;
    auto dropped = session->dropped;
    // 10 kbit/s is below what the encoder accepts.
    auto live = live::Live::start(stream::StreamConfig{}, 320, 180, 10, 1080, 30, with_session(session));
    ASSERT_FALSE(live);
    EXPECT_EQ(fmt::format("{:#}", live.error()), "invalid stream encoder settings");
    // A zero wait only asks whether the latch is already set: the kill and the drop must both have
    // happened by the time start returns.
    EXPECT_TRUE(killed.wait_for(std::chrono::seconds(0)));
    EXPECT_TRUE(dropped.wait_for(std::chrono::seconds(0)));
}

TEST(Live, FinishingClosesTheEncoderReportsItsCountsThenEndsTheSession) {
    auto session = std::make_unique<NotedSession>();
    auto finished = session->finished;
    auto dropped = session->dropped;
    // Keeps the queue alive past the session, so its frames can be read after finish has destroyed
    // it.
    auto shared = session->state;
    auto live = live::Live::start(stream::StreamConfig{}, 320, 180, 1000, 1080, 30, with_session(session));
    ASSERT_TRUE(live) << fmt::format("{:#}", live.error());
    ASSERT_NE(live->encoder(), nullptr);
    ASSERT_NE(live->session(), nullptr);
    auto frame = media::make_frame(media::PixelFormat::BGRA, 320, 180);
    std::fill(frame->data(), frame->data() + frame->stride() * 180, uint8_t(90));
    vd_stream_video(live->encoder(), frame, media::MediaTime::from_ns(0));
    int64_t counts[4] = {0, 0, 0, 0};
    // Encoding runs in the background, so the count is polled, for up to 2000 * 10 ms = 20
    // seconds, before the test gives up.
    for (int i = 0; i < 2000 && counts[0] == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        vd_stream_counts(live->encoder(), counts);
    }
    ASSERT_EQ(counts[0], 1);

    testing::internal::CaptureStderr();
    ASSERT_TRUE(live->finish());
    // Must come before the captured text is read and the latches are asked with zero waits, so
    // that work still running on threads has ended by then.
    join_unwaited_threads();
    std::string err = testing::internal::GetCapturedStderr();
    // The text stops at "repeated=" because the number after it depends on timing.
    EXPECT_NE(err.find("virodada: stream encoder frames=1 skipped=0 repeated="), std::string::npos) << err;
    EXPECT_TRUE(finished.wait_for(std::chrono::seconds(0)));
    EXPECT_TRUE(dropped.wait_for(std::chrono::seconds(0)));
    EXPECT_EQ(live->encoder(), nullptr);  // handed on: dropping it does nothing more

    // What the encoder emitted is on the session's queue: the parameter sets
    // first, then the picture as a key frame.
    auto first = shared->next_frame(std::chrono::milliseconds(0));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, kStreamParameterSets);
    // The queue is drained to its end; once a key frame is seen, later frames cannot clear the
    // flag.
    bool key = false;
    while (auto f = shared->next_frame(std::chrono::milliseconds(0))) key = key || (f->kind == kStreamVideo && f->keyframe);
    EXPECT_TRUE(key);
}

TEST(Live, ADroppedStreamIsTornDownWithoutFinishingTheSession) {
    auto session = std::make_unique<NotedSession>();
    auto finished = session->finished;
    auto dropped = session->dropped;
    {
        auto live = live::Live::start(stream::StreamConfig{}, 64, 64, 1000, 1080, 30, with_session(session));
        ASSERT_TRUE(live) << fmt::format("{:#}", live.error());
    }
    // The teardown may go on after the scope ends, hence a real wait. It also has to come first:
    // once the session is destroyed nothing can signal finished, so the zero wait below is
    // conclusive.
    EXPECT_TRUE(dropped.wait_for(std::chrono::seconds(20)));
    EXPECT_FALSE(finished.wait_for(std::chrono::seconds(0)));
}

TEST(SwitchGate, DropsOldGeometryUntilTheNewOneArrivesButNotForEver) {
    capture::Rect want{100, 50, 640, 360};
    SwitchGate g;
    EXPECT_TRUE(g.admit(capture::Rect{0, 0, 1, 1}, 0));  // open, nothing awaited

    // The three values are the awaited rectangle, whether the gate is closed, and the time the
    // wait began.
    g = SwitchGate{want, true, 0};
    // Closed outranks a match: even the awaited rectangle is refused.
    EXPECT_FALSE(g.admit(want, 10));  // closed while the stream is reconfigured
    g.closed = false;
    g.awaiting_since_ns = 1'000;
    EXPECT_FALSE(g.admit(capture::Rect{0, 0, 1280, 720}, 2'000));
    EXPECT_TRUE(g.awaiting);
    // The tolerance applies to each side and includes 1 itself: the offsets here are 0.9, 0.9, 1
    // and 1.
    EXPECT_TRUE(g.admit(capture::Rect{100.9, 49.1, 641, 359}, 3'000));  // within 1 point
    EXPECT_FALSE(g.awaiting);
    // Once the wait is over, rectangles are no longer compared, so the one refused above now
    // passes.
    EXPECT_TRUE(g.admit(capture::Rect{0, 0, 1280, 720}, 4'000));

    g = SwitchGate{want, false, 1'000};
    EXPECT_TRUE(g.admit(std::nullopt, 2'000));  // a frame without a rectangle opens it
    EXPECT_FALSE(g.awaiting);

    g = SwitchGate{want, false, 1'000};
    // The limit is inclusive: one nanosecond short of it the old geometry is still dropped, and at
    // the limit it is let through and the wait ends, so a rectangle that never comes cannot stop
    // the picture for good.
    EXPECT_FALSE(g.admit(capture::Rect{0, 0, 1280, 720}, 1'000 + SwitchGate::kAwaitLimitNs - 1));
    EXPECT_TRUE(g.admit(capture::Rect{0, 0, 1280, 720}, 1'000 + SwitchGate::kAwaitLimitNs));
    EXPECT_FALSE(g.awaiting);
}

TEST(Finalize, WrapsTextsOnceAndChecksTheFile) {
    EXPECT_EQ(finalize::wrap_finalize("writer broke").message(), "finalize recording: writer broke");
    EXPECT_EQ(finalize::wrap_finalize("finalize recording: x").message(), "finalize recording: x");
    // The prefix is recognised without a space or text after it.
    EXPECT_EQ(finalize::wrap_finalize("finalize recording:").message(), "finalize recording:");
    // Only the outermost context goes into the message; "root" does not appear in it.
    EXPECT_EQ(finalize::wrap_finalize(Error("root").add_context("stop capture")).message(),
              "finalize recording: stop capture");
}

TEST(Projection, EditProjectionIsTheFramingOnTheDisplayInGlobalPoints) {
    x11::Monitor m{"7", "HDMI-1", 1920, 0, 1280, 720, false};
    frame::Framing f{Frame::Landscape, CaptureResolution::Auto, {0.5, 0.5, 0.5}};
    auto p = edit_projection_for(m, f, 1920, 1080);
    frame::Rect r = f.source_rect(1280, 720);
    // source_rect counts from the display's own corner, so the monitor's offset of 1920 is added;
    // its top is 0, which leaves y as it is.
    EXPECT_EQ(p.source.left, 1920 + r.x);
    EXPECT_EQ(p.source.top, r.y);
    EXPECT_EQ(p.source.width, r.w);
    EXPECT_EQ(p.canvas.width, 1920u);
    x11::Content c;
    c.monitors = {m, x11::Monitor{"8", "DP-1", 0, 0, 1920, 1080, true}};
    auto b = display_bounds(c);
    ASSERT_EQ(b.size(), 2u);
    // The bounds keep the order of the monitor list, even though the second one starts at x 0.
    EXPECT_EQ(b[0], (capture::Rect{1920, 0, 1280, 720}));
}

// The silence a take says for a source: a break in the buffers' stamps, or
// a stall the backend saw by the clock (a server that stood still and then
// handed out what it rendered late, stamped without a break), whichever is
// longer, counted once; only from when sound was expected, and only over a
// second.
TEST(SoundWatch, CountsABreakOrAStallOnceFromWhenSoundWasExpected) {
    constexpr int64_t s = 1'000'000'000;
    struct Buffer {
        // The buffer's first and last stamp, the length of the stall the backend reports with it,
        // and the clock time at which that stall ended; the last two are 0 when there was none.
        int64_t from, until, stalled, now;
    };
    struct Case {
        const char* name;
        std::vector<Buffer> buffers;
        int64_t silent;
    };
    // Sound is expected from 10 s on; buffers of 0.1 s.
    const std::vector<Case> cases = {
        {"on time", {{10 * s, 10 * s + s / 10, 0, 0}, {10 * s + s / 10, 10 * s + s / 5, 0, 0}}, 0},
        {"a break in the stamps", {{10 * s, 11 * s, 0, 0}, {13 * s, 13 * s + s / 10, 0, 0}}, 2 * s},
        {"a stall the stamps do not show", {{10 * s, 11 * s, 0, 0}, {11 * s, 11 * s + s / 10, 3 * s, 14 * s}}, 3 * s},
        {"a stall and a break of the same span", {{10 * s, 11 * s, 0, 0}, {13 * s, 13 * s + s / 10, 2 * s, 13 * s}},
         2 * s},
        {"a short stall", {{10 * s, 11 * s, 0, 0}, {11 * s, 11 * s + s / 10, s / 2, 11 * s + s / 2}}, 0},
        {"a stall that began before sound was expected", {{10 * s, 10 * s + s / 10, 5 * s, 12 * s}}, 2 * s},
    };
    // Traced: stamps that end at 11 s and resume at 13 s give 2 s, and a 2 s stall over the same
    // span does not make it 4. A 5 s stall ending at 12 s began at 7 s, but only the part from 10
    // s on counts, so 2 s.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new watch for each case, as silence adds up over a watch's life.
        SoundWatch watch;
        watch.begin(10 * s);
        for (const Buffer& b : c.buffers) watch.arrived(b.from, b.until, b.stalled, b.now);
        EXPECT_EQ(watch.silent_ns(), c.silent);
        // Silence does not undo delivery: one buffer that arrived is enough, however long the
        // gaps.
        EXPECT_TRUE(watch.delivered());
    }
}
