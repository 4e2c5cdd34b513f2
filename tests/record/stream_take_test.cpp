// A streamed take on the test X server: the engine attaches the real live
// encoder to the writer, and what reaches the stream feed's queue is decoded
// with libavcodec. The publisher session is the one part that is not real
// here: a session that only holds the feed's queue stands in for it.
#include <gtest/gtest.h>

#include <thread>

#include "native/core/queue.hpp"
#include "native/stream/decode.hpp"
#include "record/record.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "xtest/x_windows.hpp"

using namespace virodada;
using namespace virodada::record;
using namespace std::chrono_literals;

namespace {

struct QueueSession final : stream::StreamSession {
    QueueSession(std::shared_ptr<stream::Shared> s, media::Latch f) : state(std::move(s)), finished(std::move(f)) {}
    std::shared_ptr<stream::Shared> state;
    media::Latch finished;
    std::shared_ptr<stream::Shared> shared() const override { return state; }
    stream::ExitOutcome finish() override {
        finished.signal();
        return {};
    }
    stream::ExitOutcome kill_now() override { return {}; }
};

stream::StreamConfig live_config(uint32_t kbps, uint32_t height) {
    stream::StreamConfig c;
    c.bitrate_kbps = kbps;
    c.max_height = height;
    return c;
}

std::string text(const Error& e) { return fmt::format("{:#}", e); }

void wait_frames(const Recording& r, uint64_t more) {
    uint64_t until = r.screen()->frames_captured() + more;
    ASSERT_TRUE(vd_test::wait_until([&] { return r.screen()->frames_captured() >= until; }))
        << "the take accepted " << r.screen()->frames_captured() << " of " << until << " screen frames within 20 s";
}

}  // namespace

TEST(StreamedTake, TheWriterFeedsTheLiveEncoderAndItsFramesReachTheFeed) {
    VD_REQUIRE_DISPLAY();
    vd_test::TempDir tmp;
    vd_test::Collector feed;
    media::Latch finished;
    std::optional<stream::StreamConfig> asked;
    Environment env;
    env.start_stream = [&](const stream::StreamConfig& c) -> Result<std::unique_ptr<stream::StreamSession>> {
        asked = c;
        return std::make_unique<QueueSession>(feed.shared, finished);
    };
    Audio audio;
    audio.mic = false;
    audio.system_audio = false;
    audio.effects.loudness = false;
    auto grant = portal::grant();
    ASSERT_TRUE(grant) << text(grant.error());
    // A quarter of the test screen, streamed at most 90 pixels tall.
    frame::Framing framing{frame::Frame::Landscape, frame::CaptureResolution::FullHd, {0.5, 0.5, 0.25}};
    const auto began = std::chrono::steady_clock::now();
    auto rec = Recording::start_with_stream(std::move(*grant), tmp / "video.mp4", audio, framing, {},
                                            live_config(800, 90), env);
    ASSERT_TRUE(rec) << text(rec.error());
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->max_height, 90u);
    ASSERT_NE(rec->stream_session(), nullptr);
    wait_frames(*rec, 20);

    testing::internal::CaptureStderr();
    auto stats = Recording::stop(std::move(*rec));
    // The stop does not wait for the stream; its own thread closes the
    // encoder, reports it and then finishes the session.
    bool done = finished.wait_for(30s);
    const auto ended = std::chrono::steady_clock::now() - began;
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stats) << text(stats.error());
    ASSERT_TRUE(done);
    EXPECT_NE(err.find("virodada: stream encoder frames="), std::string::npos) << err;

    feed.drain();
    EXPECT_EQ(feed.count(kStreamParameterSets), 1u);
    auto units = feed.of_kind(kStreamVideo);
    ASSERT_GE(units.size(), 10u);
    EXPECT_TRUE(units.front().keyframe);
    for (size_t i = 1; i < units.size(); ++i) EXPECT_GT(units[i].time_ns, units[i - 1].time_ns) << i;
    auto pictures = vd_test::decode_video(feed.frames);
    ASSERT_EQ(pictures.size(), units.size());
    EXPECT_EQ(pictures.front().width, 160);
    EXPECT_EQ(pictures.front().height, 90);
    // The stream is on the recording's timeline and ends with its session.
    // It repeats the last picture until the stop reaches it, which on a busy
    // machine comes well after the recording's last frame.
    EXPECT_LE(units.back().time_ns, std::chrono::duration_cast<std::chrono::nanoseconds>(ended).count());
}
