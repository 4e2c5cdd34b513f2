// Stream sessions with small publisher programs that act out one part of
// the publisher's side: the key on descriptor 3, the first status line, an
// input closed early, a publisher that will not end. Runs against the real
// publisher and ingest are in the record command's tests.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "native/stream/stream.hpp"
#include "stream/session.hpp"
#include "testing/proc.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

extern char** environ;

namespace {

using namespace virodada;
using namespace virodada::stream;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = ExitOutcome::Kind;
using S = StreamState::Kind;
using Clock = std::chrono::steady_clock;

const std::string kKey = "Vd+Key=Zx9:Q";

class SessionTest : public ::testing::Test {
protected:
    // A publisher: `body` runs in sh with $D the test folder.
    StreamConfig config(const std::string& body) {
        fs::path script = tmp / "publisher";
        vd_test::write_file(script, "#!/bin/sh\nD='" + tmp.path().string() + "'\n" + body + "\n");
        ::chmod(script.c_str(), 0700);
        StreamConfig c;
        c.url = "rtmp://127.0.0.1:1/live";
        c.key = StreamKey(kKey);
        c.publisher = script;
        return c;
    }
    std::unique_ptr<StreamSession> start(const std::string& body) {
        auto s = StreamSession::start(config(body));
        EXPECT_TRUE(s) << s.error().to_string();
        return s ? std::move(*s) : nullptr;
    }
    static void push(StreamSession& s, uint8_t kind, int64_t t, bool key = false) {
        StreamFeed feed(s.shared());
        Frame f;
        f.kind = kind;
        f.time_ns = t;
        f.keyframe = key;
        f.payload = {std::byte{0xAB}};
        feed.push_frame(std::move(f));
    }
    // Waits for a status the predicate accepts.
    static std::optional<StreamStatus> await(Channel<StreamStatus>::Receiver& rx,
                                             const std::function<bool(const StreamStatus&)>& want) {
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            auto got = rx.recv_for(100ms);
            if (got.status == RecvStatus::Disconnected) return std::nullopt;
            if (got.status == RecvStatus::Got && want(*got.value)) return *got.value;
        }
        return std::nullopt;
    }
    vd_test::TempDir tmp;
};

TEST_F(SessionTest, KeyOnDescriptorThreeThenFramesAfterTheFirstStatusLineThenTheEnd) {
    auto s = start(
        "cat <&3 > \"$D/key\"; echo \"$@\" > \"$D/args\"\n"
        "echo '{\"protocol\":1,\"state\":\"connecting\"}' >&2\n"
        "cat > \"$D/frames\"\n"
        "echo '{\"state\":\"stopped\",\"error\":\"bye Vd%2BKey%3DZx9%3AQ\"}' >&2");
    ASSERT_TRUE(s);
    auto rx = s->watch();
    push(*s, kStreamParameterSets, 0);
    push(*s, kStreamVideo, 1'000'000'000, true);
    ASSERT_TRUE(await(rx, [](const StreamStatus& st) { return st.protocol == 1u; }));
    testing::internal::CaptureStderr();
    ExitOutcome o = s->finish();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(o, ExitOutcome{K::Ended});
    EXPECT_EQ(err, "");
    auto last = await(rx, [](const StreamStatus& st) { return st.state.is(S::Ended); });
    ASSERT_TRUE(last);
    EXPECT_EQ(last->error, "bye •••");

    EXPECT_EQ(vd_test::read_file(tmp / "key"), kKey);
    EXPECT_EQ(vd_test::read_file(tmp / "args"), "--url rtmp://127.0.0.1:1/live --key-from-fd 3\n");
    const std::string frames = vd_test::read_file(tmp / "frames");
    // Parameter sets, the keyframe at 1 s, then the end at the last time.
    const std::string key_header("\x01\x01\x00\x00\x00\x00\x3B\x9A\xCA\x00\x00\x00\x00\x01", 14);
    const std::string end_header("\x04\x00\x00\x00\x00\x00\x3B\x9A\xCA\x00\x00\x00\x00\x00", 14);
    ASSERT_EQ(frames.size(), 15u + 15u + 14u);
    EXPECT_EQ(frames.substr(15, 14), key_header);
    EXPECT_EQ(frames.substr(30), end_header);
}

TEST_F(SessionTest, AnotherPipeProtocolStopsTheStreamWithoutWritingAFrame) {
    struct Row {
        std::string first_line, error;
    };
    const Row rows[] = {
        {R"({"protocol":2,"state":"connecting"})", "the publisher speaks pipe protocol 2; this build speaks 1"},
        {R"({"protocol":"1","state":"connecting"})", "the publisher reported an unreadable pipe protocol"},
    };
    for (const Row& r : rows) {
        // The status reader may see the first line before start() returns.
        testing::internal::CaptureStderr();
        auto s = start("echo '" + r.first_line + "' >&2\ncat > \"$D/frames\"\nexit 0");
        if (!s) testing::internal::GetCapturedStderr();
        ASSERT_TRUE(s);
        auto rx = s->watch();
        push(*s, kStreamVideo, 0, true);
        // A publisher that has already ended by the time this watches shows
        // as ended, with the same error.
        auto stopped =
            await(rx, [](const StreamStatus& st) { return st.state.is(S::Stopped) || st.state.is(S::Ended); });
        ExitOutcome o = s->finish();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(stopped);
        EXPECT_EQ(stopped->error, r.error);
        EXPECT_EQ(o, ExitOutcome{K::Incompatible});
        // Once, after the line that says the publisher started.
        const std::string line = "virodada: stream stopped: " + r.error + "\n";
        EXPECT_TRUE(err.ends_with(line)) << err;
        EXPECT_EQ(err.find("stream stopped"), err.rfind("stream stopped")) << err;
        EXPECT_EQ(vd_test::read_file(tmp / "frames"), "");
        EXPECT_FALSE(s->shared()->wanted());
    }
}

TEST_F(SessionTest, APublisherThatStopsReadingLeavesTheProgramRunning) {
    // It reads one frame header and leaves; a helper of its keeps its status
    // stream open, so the writer meets the closed input before anyone sees
    // the exit. That write must fail with an error, never raise the signal
    // that would end this process (SIGPIPE is left at its default here).
    auto s = start(
        "sleep 5 </dev/null >/dev/null &\n"
        "echo '{\"protocol\":1,\"state\":\"live\"}' >&2\n"
        "head -c 14 > /dev/null\nexit 1");
    ASSERT_TRUE(s);
    auto rx = s->watch();
    ASSERT_TRUE(await(rx, [](const StreamStatus& st) { return st.state.is(S::Live); }));
    testing::internal::CaptureStderr();
    auto stopped = [&] {
        for (int64_t t = 0; t < 200; ++t) push(*s, kStreamAudio, t * 20'000'000);
        return s->status().state.is(S::Stopped);
    };
    EXPECT_TRUE(vd_test::wait_until(stopped));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s->status().error, "the publisher stopped reading frames");
    EXPECT_NE(err.find("virodada: stream publisher stopped reading frames: "), std::string::npos) << err;
    EXPECT_FALSE(s->shared()->wanted());
    testing::internal::CaptureStderr();
    EXPECT_EQ(s->finish(), ExitOutcome{K::Failed});
    testing::internal::GetCapturedStderr();
}

TEST_F(SessionTest, APublisherThatIgnoresItsEndAndSigtermIsKilledAfterThreeSeconds) {
    auto s = start("trap '' TERM\necho '{\"protocol\":1,\"state\":\"live\"}' >&2\nwhile :; do sleep 0.1; done");
    ASSERT_TRUE(s);
    const auto began = Clock::now();
    testing::internal::CaptureStderr();
    ExitOutcome o = s->finish();
    const std::string err = testing::internal::GetCapturedStderr();
    const double took = std::chrono::duration<double>(Clock::now() - began).count();
    EXPECT_EQ(o, (ExitOutcome{K::Signaled, SIGKILL}));
    EXPECT_GE(took, 2.9);
    EXPECT_LT(took, 10);
    EXPECT_NE(err.find("virodada: stream stopped: the publisher was ended by signal 9"), std::string::npos) << err;
}

TEST_F(SessionTest, ADroppedSessionKillsItsPublisherAtOnce) {
    auto s = start("echo '{\"protocol\":1,\"state\":\"live\"}' >&2\nexec sleep 60");
    ASSERT_TRUE(s);
    const pid_t pid = s->shared()->pid;
    ASSERT_GT(pid, 0);
    testing::internal::CaptureStderr();
    s.reset();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// Pipes the process holds, as "pipe:[inode]".
std::set<std::string> pipes_of(const std::string& pid) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + pid + "/fd", ec)) {
        auto target = fs::read_symlink(e.path(), ec);
        if (!ec && target.string().starts_with("pipe:")) out.insert(target.string());
    }
    return out;
}

TEST_F(SessionTest, NoOtherChildInheritsTheStreamsPipes) {
    const auto before = pipes_of("self");
    auto s = start("echo '{\"protocol\":1,\"state\":\"live\"}' >&2\nexec sleep 60");
    ASSERT_TRUE(s);
    std::set<std::string> session_pipes;
    for (const auto& p : pipes_of("self")) {
        if (!before.count(p)) session_pipes.insert(p);
    }
    ASSERT_EQ(session_pipes.size(), 2u);  // the frames' write end, the status lines' read end

    // Another child started the plain way, as a library would, with no list
    // of what to close.
    pid_t other = -1;
    char sleep_arg[] = "sleep", secs[] = "30";
    char* argv[] = {sleep_arg, secs, nullptr};
    ASSERT_EQ(::posix_spawnp(&other, "sleep", nullptr, nullptr, argv, environ), 0);
    // Its close-on-exec descriptors are closed only once its exec is complete.
    const bool execd = !vd_test::exec_done(other, "sleep").empty();
    const auto inherited = pipes_of(std::to_string(other));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    ASSERT_TRUE(execd) << "the other child never finished exec'ing sleep";
    for (const auto& p : session_pipes) EXPECT_FALSE(inherited.count(p)) << p;

    // The publisher itself holds its standard streams and the key's
    // descriptor 3, nothing more. Until the script's shell has exec'd sleep
    // it holds the script file too, and sleep's loader holds each library
    // it maps for a moment: an inherited descriptor is the one that stays.
    const pid_t pid = s->shared()->pid;
    ASSERT_EQ(vd_test::exec_done(pid, "sleep"), (std::vector<std::string>{"sleep", "60"}))
        << "the publisher's shell never finished exec'ing sleep";
    const std::set<std::string> want = {"0", "1", "2", "3"};
    std::set<std::string> fds;
    std::string held;
    const bool settled = vd_test::wait_until([&] {
        fds.clear();
        held.clear();
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            fds.insert(e.path().filename().string());
            held += e.path().filename().string() + " -> " + fs::read_symlink(e.path(), ec).string() + "\n";
        }
        return fds == want;
    });
    EXPECT_TRUE(settled) << "the publisher still holds, after 20 s:\n" << held;
    testing::internal::CaptureStderr();
    s.reset();
    testing::internal::GetCapturedStderr();
}

TEST_F(SessionTest, StartRefusesBadSettingsAndLeavesNoProcess) {
    struct Row {
        std::function<void(StreamConfig&)> change;
        std::string want;
    };
    const Row rows[] = {
        {[](StreamConfig& c) { c.url = "rtmp://host/app/key"; },
         "ingest URL has more than one path segment; enter the server URL without the stream key"},
        {[](StreamConfig& c) { c.key = StreamKey("a key"); }, "stream key contains whitespace or control characters"},
        {[](StreamConfig& c) { c.max_queue_ms = 99; }, "stream queue must be 100 to 60000 ms"},
        {[](StreamConfig& c) { c.max_queue_ms = 60001; }, "stream queue must be 100 to 60000 ms"},
        {[](StreamConfig& c) { c.give_up_after = 0; }, "stream give-up time must be at least one second"},
        {[](StreamConfig& c) { c.bitrate_kbps = 499; }, "stream bitrate must be 500 to 20000 kbit/s"},
        {[](StreamConfig& c) { c.max_height = 2161; }, "stream height must be 240 to 2160 lines"},
        {[&](StreamConfig& c) { c.publisher = tmp / "absent"; }, "start " + (tmp / "absent").string()},
    };
    for (const Row& r : rows) {
        StreamConfig c = config("touch \"$D/ran\"");
        r.change(c);
        auto s = StreamSession::start(std::move(c));
        ASSERT_FALSE(s) << r.want;
        EXPECT_EQ(s.error().message(), r.want);
    }
    EXPECT_FALSE(fs::exists(tmp / "ran"));
}

}  // namespace
