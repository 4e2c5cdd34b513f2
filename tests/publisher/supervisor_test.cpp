// The connection supervisor against scripted ingests on loopback, on a clock
// that skips its idle waits: back-off, stalls and long sessions run in
// milliseconds while connections, frames and the status lines are real.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <future>
#include <sstream>

#include <nlohmann/json.hpp>

#include "libs/virodada-publisher/supervisor.hpp"
#include "make_frame.hpp"
#include "scripted_ingest.hpp"
#include "sps_writer.hpp"

namespace virodada_publisher::supervisor {
namespace {

using namespace std::chrono_literals;
using namespace vd_pub_test;
using clock::TimePoint;
using virodada_stream_pipe::FrameKind;
using Conn = ScriptedIngest::Conn;
using queue::Frame;

Amf onstatus(const char* level, const char* code) { return vd_pub_test::status(level, code); }

constexpr auto kDeadline = 20s;

// Real time plus whatever the supervisor's idle waits skipped: a wait with
// a deadline ends at once at that deadline; one without a deadline sleeps
// a millisecond, so a test's advance() is seen.
class SkipClock final : public clock::Clock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now() + std::chrono::nanoseconds(skipped_.load()); }
    std::chrono::nanoseconds idle_wait(TimePoint deadline) override {
        if (deadline == clock::kNoDeadline) return 1ms;
        auto left = deadline - now();
        if (left.count() > 0) advance(left);
        return 0ns;
    }
    void advance(std::chrono::nanoseconds d) { skipped_ += d.count(); }

private:
    std::atomic<int64_t> skipped_{0};
};

// Waits for `ready` (checked on every notify of `cv`) at most the deadline.
template <class Pred>
bool wait_until_ready(std::mutex& m, std::condition_variable& cv, Pred ready) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, kDeadline, ready);
}

// Instants, on the test clock, at which the ingest accepted connections.
class Accepts {
public:
    explicit Accepts(std::shared_ptr<SkipClock> c) : clock_(std::move(c)) {}
    void mark() {
        std::lock_guard lock(m_);
        times_.push_back(clock_->now());
        cv_.notify_all();
    }
    bool wait_count(size_t n) {
        return wait_until_ready(m_, cv_, [&] { return times_.size() >= n; });
    }
    std::vector<TimePoint> times() {
        std::lock_guard lock(m_);
        return times_;
    }

private:
    std::shared_ptr<SkipClock> clock_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<TimePoint> times_;
};

// One run of the supervisor on its own thread, with its status lines read
// back from a pipe.
class Stream {
public:
    Stream() {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read_end_ = virodada::sys::Fd(p[0]);
        write_end_ = virodada::sys::Fd(p[1]);
        reader_ = std::thread([this] {
            char buf[4096];
            for (;;) {
                ssize_t n = ::read(read_end_.get(), buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                std::lock_guard lock(m_);
                if (n <= 0) return;
                text_.append(buf, static_cast<size_t>(n));
                cv_.notify_all();
            }
        });
    }
    ~Stream() {
        queue->finish({queue::InputEnd::Kind::EndOfInput, {}});
        if (result_.valid()) result_.wait();
        write_end_.reset();
        reader_.join();
    }

    void start(const session::Target& target, std::optional<std::chrono::seconds> give_up = std::nullopt) {
        reporter_.emplace(status::Reporter::spawn(write_end_.get(), counters,
                                                  std::make_shared<const secret::Redactor>("the-key")));
        result_ = std::async(std::launch::async, [this, target, give_up] {
            Supervisor sup(target, secret::StreamKey::from_text("the-key"), give_up, queue, counters,
                           reporter_->notifier(), clock);
            auto r = sup.run();
            reporter_->stop(r.error, 500ms);
            return r;
        });
    }
    // The run's result; a run still going after the deadline is a failure
    // (then ended by closing its input).
    RunResult result() {
        if (result_.wait_for(kDeadline) != std::future_status::ready) {
            ADD_FAILURE() << "the run did not end in time; lines so far:\n" << text();
            queue->finish({queue::InputEnd::Kind::EndOfInput, {}});
        }
        return result_.get();
    }
    void push(Frame f) { queue->push(std::move(f)); }
    void end(queue::InputEnd e = {queue::InputEnd::Kind::EndFrame, {}}) { queue->finish(std::move(e)); }

    bool wait_for_line(const std::string& needle) {
        return wait_until_ready(m_, cv_, [&] { return text_.find(needle) != std::string::npos; });
    }
    std::string text() {
        std::lock_guard lock(m_);
        return text_;
    }
    // The errors of the "reconnecting" lines, in order.
    std::vector<std::string> reconnect_errors() {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string l; std::getline(in, l);) {
            auto j = nlohmann::json::parse(l, nullptr, false);
            if (j.is_object() && j.value("state", "") == "reconnecting" && j.contains("error")) {
                out.push_back(j["error"].get<std::string>());
            }
        }
        return out;
    }

    std::shared_ptr<SkipClock> clock = std::make_shared<SkipClock>();
    std::shared_ptr<status::Counters> counters = std::make_shared<status::Counters>();
    std::shared_ptr<queue::FrameQueue> queue = std::make_shared<queue::FrameQueue>(counters, 60s, 256u << 20);

private:
    virodada::sys::Fd read_end_, write_end_;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::string text_;
    std::optional<status::Reporter> reporter_;
    std::future<RunResult> result_;
};

const Bytes kPps = {0x68, 0xce, 0x0f, 0x2c, 0x80};

Frame frame(FrameKind kind, uint64_t pts, const Bytes& payload, bool key = false) {
    return make_frame(kind, pts, payload, key);
}

Frame video_config() { return frame(FrameKind::VideoConfig, 0, annexb({make_sps(66, 20, 15, 0), kPps})); }
Frame audio_config() { return frame(FrameKind::AudioConfig, 0, Bytes{0x11, 0x90}); }
Frame picture(uint64_t pts, bool key, size_t size = 4) {
    Bytes nal(size, 0x55);
    nal[0] = key ? 0x65 : 0x41;
    return frame(FrameKind::VideoAccessUnit, pts, annexb({nal}), key);
}
Frame sound(uint64_t pts) { return frame(FrameKind::AudioFrame, pts, Bytes{0x21, 0x10, 0x04, 0x60}); }

// Goes live, then holds the connection until the publisher lets go.
ScriptedIngest::Script live_until_closed(std::function<void()> on_live = [] {}) {
    return up_to_publish([on_live](Conn& c) {
        c.command("onStatus", 0, Amf::null(), {onstatus("status", "NetStream.Publish.Start")}, 1);
        on_live();
        Bytes rest;
        c.read_exact(rest, 1 << 30);
    });
}

// Goes live, then closes the connection at once: the session is lost.
ScriptedIngest::Script live_then_lost(std::function<void()> on_live = [] {}) {
    return up_to_publish([on_live](Conn& c) {
        c.command("onStatus", 0, Amf::null(), {onstatus("status", "NetStream.Publish.Start")}, 1);
        on_live();
    });
}

// Whether the supervisor has taken the session (its start is recorded then).
bool wait_live(const status::Counters& c) {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (c.rtt_ms.load() < 0) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(Supervisor, BackoffFollowsItsTableAndStartsOverAfterALongSession) {
    Stream run;
    Accepts accepts(run.clock);
    auto accepted = [&](ScriptedIngest::Script then) {
        return [&accepts, then](Conn& c) {
            accepts.mark();
            then(c);
        };
    };
    auto refuse = [](Conn&) {};  // closes at once: the attempt fails
    std::vector<ScriptedIngest::Script> scripts;
    for (int i = 0; i < 7; ++i) scripts.push_back(accepted(refuse));
    scripts.push_back(accepted(live_then_lost()));
    scripts.push_back(accepted(live_then_lost([&] {
        if (wait_live(*run.counters)) run.clock->advance(30s);
    })));
    scripts.push_back(accepted(refuse));
    scripts.push_back(accepted(refuse));
    ScriptedIngest ingest(scripts);
    run.start(ingest.target());
    ASSERT_TRUE(accepts.wait_count(scripts.size())) << run.text();
    run.end();
    EXPECT_EQ(run.result().outcome, RunOutcome::Ended);

    // From one attempt to the next: the delay, plus the session when one
    // went live (the long one lasted 30 s).
    const std::chrono::seconds expected[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s + 1s, 2s};
    auto t = accepts.times();
    ASSERT_EQ(t.size(), std::size(expected) + 1);
    for (size_t i = 0; i + 1 < t.size(); ++i) {
        auto gap = t[i + 1] - t[i];
        EXPECT_GE(gap, expected[i]) << "before attempt " << i + 1;
        EXPECT_LT(gap, expected[i] + 500ms) << "before attempt " << i + 1;
    }
    auto errors = run.reconnect_errors();
    ASSERT_GE(errors.size(), 10u) << run.text();
    EXPECT_EQ(errors[7], "ingest closed the connection");
}

TEST(Supervisor, RejectionAfterALiveSessionIsRetriedAndTheFirstEndsTheRun) {
    auto reject = up_to_publish([](Conn& c) {
        c.command("onStatus", 0, Amf::null(), {onstatus("error", "NetStream.Publish.BadName")}, 1);
    });
    {
        Stream run;
        std::atomic<int> attempts{0};
        auto counted = [&](ScriptedIngest::Script s) {
            return [&attempts, s](Conn& c) {
                ++attempts;
                s(c);
            };
        };
        ScriptedIngest ingest({counted(live_then_lost()), counted(reject), counted(live_until_closed())});
        run.start(ingest.target());
        ASSERT_TRUE(run.wait_for_line("ingest rejected the stream")) << run.text();
        // Retried: the third connection goes live again.
        auto until = std::chrono::steady_clock::now() + kDeadline;
        while (attempts.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(wait_live(*run.counters)) << run.text();
        run.end();
        auto r = run.result();
        EXPECT_EQ(r.outcome, RunOutcome::Ended) << run.text();
        EXPECT_FALSE(r.error);
        auto errors = run.reconnect_errors();
        ASSERT_EQ(errors.size(), 2u) << run.text();
        EXPECT_EQ(errors[1], "ingest rejected the stream: publish: NetStream.Publish.BadName");
    }
    Stream run;
    ScriptedIngest ingest(reject);
    run.start(ingest.target());
    auto r = run.result();
    EXPECT_EQ(r.outcome, RunOutcome::IngestRejected);
    EXPECT_EQ(r.error, "publish: NetStream.Publish.BadName");
    EXPECT_EQ(exit_status(r.outcome), 3);
    EXPECT_EQ(run.text().find("reconnecting"), std::string::npos) << run.text();
}

TEST(Supervisor, IngestThatStopsReadingStallsAfterTenSeconds) {
    Stream run;
    // The publisher's goodbye waits behind the data we do not take, so the
    // test lets the ingest go once it has seen the stall.
    std::promise<void> seen;
    auto stop_reading = up_to_publish([done = seen.get_future().share()](Conn& c) {
        // A small window that no longer grows: the socket fills soon.
        int size = 64 * 1024;
        ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        c.command("onStatus", 0, Amf::null(), {onstatus("status", "NetStream.Publish.Start")}, 1);
        done.wait_for(kDeadline);
    });
    ScriptedIngest ingest({stop_reading});
    run.push(video_config());
    // Far more than the socket buffers hold.
    for (int i = 0; i < 16; ++i) run.push(picture(static_cast<uint64_t>(i) * 33'000'000, i == 0, 1 << 20));
    run.start(ingest.target());
    bool stalled = run.wait_for_line("ingest accepted no data for 10 s");
    seen.set_value();
    ASSERT_TRUE(stalled) << run.text();
    run.end();
    EXPECT_EQ(run.result().outcome, RunOutcome::Ended);
    EXPECT_GT(run.counters->video_sent.load(), 0u);
}

TEST(Supervisor, InputEndingWhileAnAttemptHangsEndsTheRunAtOnce) {
    struct Case {
        queue::InputEnd end;
        RunOutcome outcome;
    } cases[] = {
        {{queue::InputEnd::Kind::EndFrame, {}}, RunOutcome::Ended},
        {{queue::InputEnd::Kind::Failed, "pipe: broken"}, RunOutcome::InputFailed},
    };
    for (const auto& c : cases) {
        // Accepts connections in the kernel and never answers them.
        virodada::sys::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listener.get(), 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
        auto target = session::Target{
            *url::IngestUrl::parse("rtmp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/live"), nullptr};

        Stream run;
        run.start(target);
        // The attempt's connection waits in the backlog: it is under way.
        pollfd p{listener.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())), 1);
        auto ended = std::chrono::steady_clock::now();
        run.end(c.end);
        auto r = run.result();
        // Far inside the attempt's own 12 s, with room for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - ended, 2s);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.error, c.end.clean() ? std::nullopt : std::optional<std::string>(c.end.text));
        // Closing the listener resets the abandoned attempt's connection.
    }
}

TEST(Supervisor, AudioBeforeTheFirstKeyFrameIsDropped) {
    Stream run;
    ScriptedIngest ingest(live_until_closed());
    run.push(video_config());
    run.push(audio_config());
    for (uint64_t i = 0; i < 3; ++i) run.push(sound(i * 21'333'333));
    run.push(picture(50'000'000, false));
    run.push(picture(66'000'000, true));
    run.push(sound(70'000'000));
    run.push(sound(91'000'000));
    run.push(picture(100'000'000, false));
    run.start(ingest.target());
    ASSERT_TRUE(run.wait_for_line("\"state\":\"live\"")) << run.text();
    run.end();
    EXPECT_EQ(run.result().outcome, RunOutcome::Ended) << run.text();
    EXPECT_EQ(run.counters->dropped_audio.load(), 3u);
    EXPECT_EQ(run.counters->audio_sent.load(), 2u);
    EXPECT_EQ(run.counters->dropped.load(), 1u);
    EXPECT_EQ(run.counters->video_sent.load(), 2u);
}

}  // namespace
}  // namespace virodada_publisher::supervisor
