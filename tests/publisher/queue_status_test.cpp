#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "libs/virodada-publisher/queue.hpp"
#include "libs/virodada-publisher/status.hpp"

namespace virodada_publisher {
namespace {

using namespace std::chrono_literals;
using queue::FrameQueue;
using queue::PopResult;
using queue::PushResult;
using virodada_stream_pipe::FrameKind;

constexpr uint64_t kSec = 1'000'000'000;

queue::Frame frame(FrameKind kind, uint64_t pts, size_t bytes = 10, bool key = false) {
    queue::Frame f;
    f.kind = kind;
    f.raw_kind = static_cast<uint8_t>(kind);
    f.pts = pts;
    f.flags = key ? 1 : 0;
    f.payload.resize(bytes);
    return f;
}

TEST(FrameQueue, VideoIsDroppedToTheNextKeyframeAndConfigsAreKept) {
    auto c = std::make_shared<status::Counters>();
    FrameQueue q(c, 2s);
    EXPECT_EQ(q.push(frame(FrameKind::VideoAccessUnit, 0, 9 * 1024 * 1024, true)), PushResult::VideoDropped);
    EXPECT_EQ(q.push(frame(FrameKind::VideoAccessUnit, 1, 10)), PushResult::VideoDropped);
    EXPECT_EQ(q.push(frame(FrameKind::VideoConfig, 2, 9 * 1024 * 1024)), PushResult::Queued);
    EXPECT_EQ(q.push(frame(FrameKind::AudioFrame, 3, 10)), PushResult::Queued);
    // Over the byte limit (a config counts) the key frame is dropped too.
    EXPECT_EQ(q.push(frame(FrameKind::VideoAccessUnit, 4, 10, true)), PushResult::VideoDropped);
    EXPECT_EQ(c->dropped.load(), 3u);
    EXPECT_EQ(q.pop(0ns).frame.kind, FrameKind::VideoConfig);
    EXPECT_EQ(q.push(frame(FrameKind::VideoAccessUnit, 5, 10)), PushResult::VideoDropped);
    EXPECT_EQ(q.push(frame(FrameKind::VideoAccessUnit, 6, 10, true)), PushResult::Queued);
    EXPECT_EQ(q.push(frame(FrameKind::VideoAccessUnit, 7, 10)), PushResult::Queued);
    EXPECT_EQ(c->dropped.load(), 4u);
    EXPECT_EQ(q.push(frame(FrameKind::End, 8)), PushResult::Ignored);
    EXPECT_EQ(q.push(frame(FrameKind::Unknown, 8)), PushResult::Ignored);
}

TEST(FrameQueue, AgeLimitsAreInclusiveAndCountFromTheOldestItem) {
    auto c = std::make_shared<status::Counters>();
    FrameQueue q(c, 2s);
    ASSERT_EQ(q.push(frame(FrameKind::AudioConfig, 10 * kSec)), PushResult::Queued);
    EXPECT_EQ(q.push(frame(FrameKind::VideoAccessUnit, 12 * kSec, 10, true)), PushResult::Queued);
    EXPECT_EQ(q.push(frame(FrameKind::VideoAccessUnit, 12 * kSec + 1, 10, true)), PushResult::VideoDropped);
    EXPECT_EQ(q.push(frame(FrameKind::AudioFrame, 14 * kSec)), PushResult::Queued);
    EXPECT_EQ(q.push(frame(FrameKind::AudioFrame, 14 * kSec + 1)), PushResult::AudioDropped);
    EXPECT_EQ(q.push(frame(FrameKind::VideoConfig, 99 * kSec)), PushResult::Queued);
    // An older frame than the oldest has age 0.
    EXPECT_EQ(q.push(frame(FrameKind::VideoAccessUnit, kSec, 10, true)), PushResult::Queued);
    EXPECT_EQ(c->dropped.load(), 1u);
    EXPECT_EQ(c->dropped_audio.load(), 1u);
}

TEST(FrameQueue, EndIsDeliveredAfterTheFramesAndTheFirstEndWins) {
    auto c = std::make_shared<status::Counters>();
    FrameQueue q(c, 2s);
    EXPECT_EQ(q.pop(1ms).kind, PopResult::Kind::Empty);
    q.push(frame(FrameKind::AudioFrame, 1));
    q.finish({queue::InputEnd::Kind::EndFrame, {}});
    q.finish({queue::InputEnd::Kind::Failed, "pipe: late"});
    EXPECT_EQ(q.pop(0ns).kind, PopResult::Kind::Frame);
    for (int i = 0; i < 2; ++i) {
        auto r = q.pop(10ms);
        EXPECT_EQ(r.kind, PopResult::Kind::Finished);
        EXPECT_EQ(r.end.kind, queue::InputEnd::Kind::EndFrame);
    }
    EXPECT_EQ(q.held_bytes(), 0u);
    // A waiting consumer wakes when the end arrives.
    FrameQueue w(c, 2s);
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        w.finish({queue::InputEnd::Kind::EndOfInput, {}});
    });
    EXPECT_EQ(w.pop(10s).kind, PopResult::Kind::Finished);
    t.join();
}

TEST(StatusLine, FormatCases) {
    status::Counters c;
    auto first = nlohmann::json::parse(status::line(status::State::Connecting, c, 0, {}, {}, true));
    EXPECT_EQ(first.dump(),
              R"({"audio_sent":0,"dropped":0,"dropped_audio":0,"kbps":0,"protocol":1,"rtt_ms":null,"state":"connecting","video_sent":0})");
    c.rtt_ms = 12;
    c.video_sent = 3;
    std::string l = status::line(status::State::Live, c, 900, std::nullopt, std::string("hello"), false);
    EXPECT_EQ(l, R"({"audio_sent":0,"dropped":0,"dropped_audio":0,"kbps":900,"notice":"hello","rtt_ms":12,"state":"live","video_sent":3})"
                 "\n");
    // Long texts are cut on a character boundary.
    std::string long_text = std::string(511, 'a') + "\u00e9" + std::string(100, 'b');
    auto cut = nlohmann::json::parse(status::line(status::State::Stopped, c, 0, long_text, {}, false));
    EXPECT_EQ(cut["error"], std::string(511, 'a') + "…");
    auto exact = nlohmann::json::parse(status::line(status::State::Stopped, c, 0, std::string(512, 'x'), {}, false));
    EXPECT_EQ(exact["error"], std::string(512, 'x'));
}

TEST(StatusLine, RateOverTheLastTwoSeconds) {
    status::RateMeter m;
    auto t0 = status::Clock::now();
    EXPECT_EQ(m.kbps(t0, 0, true), 0u);
    EXPECT_EQ(m.kbps(t0 + 100ms, 1000, true), 0u) << "below 200 ms";
    EXPECT_EQ(m.kbps(t0 + 1000ms, 125'000, true), 1000u);
    EXPECT_EQ(m.kbps(t0 + 1000ms, 125'000, false), 0u);
    // Old samples leave the window.
    m.kbps(t0 + 2000ms, 250'000, true);
    m.kbps(t0 + 3000ms, 250'000, true);
    EXPECT_EQ(m.kbps(t0 + 4000ms, 250'000, true), 0u);
}

std::vector<nlohmann::json> read_lines(int fd) {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    std::vector<nlohmann::json> out;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        out.push_back(nlohmann::json::parse(all.substr(pos, nl - pos)));
        pos = nl + 1;
    }
    return out;
}

TEST(StatusReporter, LinesFollowStateNoticesAndStop) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    auto counters = std::make_shared<status::Counters>();
    auto redactor = std::make_shared<secret::Redactor>("sekrit-key");
    {
        auto r = status::Reporter::spawn(p[1], counters, redactor);
        auto n = r.notifier();
        n.state(status::State::Reconnecting, "connecting to rtmp://h:1/app failed for sekrit-key");
        n.notice("a notice");
        r.stop(std::nullopt, 2s);
    }
    close(p[1]);
    auto lines = read_lines(p[0]);
    close(p[0]);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["state"], "connecting");
    EXPECT_EQ(lines[0]["protocol"], 1);
    EXPECT_EQ(lines[1]["state"], "reconnecting");
    EXPECT_EQ(lines[1]["error"], "connecting to rtmp://h:1/… failed for …");
    EXPECT_FALSE(lines[1].contains("protocol"));
    EXPECT_EQ(lines[2]["state"], "reconnecting");
    EXPECT_EQ(lines[2]["notice"], "a notice");
    EXPECT_FALSE(lines[2].contains("error"));
    EXPECT_EQ(lines[3]["state"], "stopped");
    EXPECT_FALSE(lines[3].contains("error"));
}

TEST(StatusReporter, EarlyStopIsTheOnlyLine) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    status::write_early_stop(p[1], "bad rtmp://x/secret/path");
    close(p[1]);
    auto lines = read_lines(p[0]);
    close(p[0]);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["error"], "bad rtmp://x/…");
    EXPECT_EQ(lines[0]["protocol"], 1);
    EXPECT_EQ(lines[0]["state"], "stopped");
}

}  // namespace
}  // namespace virodada_publisher
