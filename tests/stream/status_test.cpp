// How status lines become the stream's status, how an exit becomes its
// outcome, and the texts shown for both.

#include <gtest/gtest.h>
#include <unistd.h>

#include "stream/status.hpp"

namespace {

using namespace virodada;
using namespace virodada::stream::status;
namespace status = virodada::stream::status;
using K = ExitOutcome::Kind;
using S = StreamState::Kind;

// One status is carried through all the lines below, so each check also depends on what the
// earlier lines left behind.
TEST(StatusLine, FieldsOfTheRightTypeUpdateTheStatus) {
    StreamStatus s;
    s.state = {S::Live, {}};
    s.rtt_ms = 40;
    // A negative round trip is not a usable value, so the 40 set above stays.
    status::apply(s, nlohmann::json::parse(R"({"state":"reconnecting","error":"lost","kbps":12,"rtt_ms":-1})"));
    EXPECT_EQ(s.state, (StreamState{S::Reconnecting, {}}));
    EXPECT_EQ(s.error, "lost");  // taken after the state change that clears it
    EXPECT_EQ(s.kbps, 12u);
    EXPECT_EQ(s.rtt_ms, 40u);
    // Going live clears the error "lost". The fraction 3.5 and the string "7" are not taken as
    // counts, so both counters stay 0, while null does clear the round trip that -1 left alone.
    status::apply(s, nlohmann::json::parse(R"({"state":"live","video_sent":3.5,"audio_sent":"7","dropped":2,"rtt_ms":null})"));
    EXPECT_EQ(s.state, (StreamState{S::Live, {}}));
    EXPECT_EQ(s.error, std::nullopt);
    EXPECT_EQ(s.video_sent, 0u);
    EXPECT_EQ(s.audio_sent, 0u);
    EXPECT_EQ(s.dropped, 2u);
    EXPECT_EQ(s.rtt_ms, std::nullopt);
    // An unknown state word leaves the state as it was, yet the notice on the same line is still
    // taken.
    status::apply(s, nlohmann::json::parse(R"({"state":"flying","notice":"n"})"));
    EXPECT_EQ(s.state, (StreamState{S::Live, {}}));
    EXPECT_EQ(s.notice, "n");
    // Ended is final: a status line applied after the exit must not bring the stream back to live.
    s.state = StreamState::ended({K::Failed});
    status::apply(s, nlohmann::json::parse(R"({"state":"live"})"));
    EXPECT_TRUE(s.state.is(S::Ended));
}

TEST(StatusLine, ExitsAndStatesInWords) {
    auto exited = [](int code, int signal) { return Result<sys::ExitStatus>(sys::ExitStatus{code, signal}); };
    struct Row {
        Result<sys::ExitStatus> waited;
        bool incompatible;
        ExitOutcome want;
        std::string text, name;
    };
    // The incompatible flag outranks the exit code: status 0 with the flag set is Incompatible,
    // not Ended. A wait that itself failed gives Unknown.
    const Row rows[] = {
        {exited(0, 0), false, {K::Ended}, "stream ended", "Ended"},
        {exited(1, 0), false, {K::Failed}, "stream stopped: the publisher failed or could not connect", "Failed"},
        {exited(2, 0), false, {K::BadInput}, "stream stopped: the publisher refused its input", "BadInput"},
        {exited(3, 0), false, {K::Rejected}, "stream key or server rejected", "Rejected"},
        {exited(7, 0), false, {K::Code, 7}, "stream stopped: the publisher exited with status 7", "Code(7)"},
        {exited(-1, 9), false, {K::Signaled, 9}, "stream stopped: the publisher was ended by signal 9", "Signaled(9)"},
        {exited(0, 0), true, {K::Incompatible},
         "stream stopped: the publisher belongs to a different Virodada version", "Incompatible"},
        {std::unexpected(Error("wait failed")), false, {K::Unknown}, "stream stopped", "Unknown"},
    };
    for (const Row& r : rows) {
        ExitOutcome o = outcome_of(r.waited, r.incompatible);
        EXPECT_EQ(o, r.want) << r.text;
        EXPECT_EQ(o.text(), r.text);
        EXPECT_EQ(o.name(), r.name);
    }

    StreamStatus s;
    EXPECT_EQ(describe(s), "connecting");
    s.state = {S::Stopped, {}};
    EXPECT_EQ(describe(s), "stream stopped");
    // A rejection keeps its own words and adds the error in brackets; a plain failure shows the
    // error alone, and falls back to the outcome's text once there is none.
    s.error = "bad key";
    s.state = StreamState::ended({K::Rejected});
    EXPECT_EQ(describe(s), "stream key or server rejected (bad key)");
    s.state = StreamState::ended({K::Failed});
    EXPECT_EQ(describe(s), "bad key");
    s.error.reset();
    EXPECT_EQ(describe(s), "stream stopped: the publisher failed or could not connect");
}

TEST(StatusLine, LinesAreReadWholeUpToTheirLimit) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const std::string long_line(kMaxLine + 100, 'x');
    const std::string input = "{\"a\":1}\n" + long_line + "\nlast";
    // Written from a second thread because a write larger than the pipe's free space blocks until
    // the reader drains it.
    std::thread writer([&] {
        (void)!::write(p[1], input.data(), input.size());
        ::close(p[1]);
    });
    // The checks from here to the join are non-fatal: a fatal one would return early and destroy a
    // joinable thread, which terminates the program.
    LineReader reader(p[0]);
    std::string line;
    EXPECT_TRUE(*reader.read_line(line));
    EXPECT_EQ(line, "{\"a\":1}");
    // The line is cut at kMaxLine and its other 100 bytes are dropped, so the next read gives
    // "last" and not the remainder.
    EXPECT_TRUE(*reader.read_line(line));
    EXPECT_EQ(line.size(), kMaxLine);
    // The final line has no newline; the closed write end completes it, and only the read after
    // that reports the end.
    EXPECT_TRUE(*reader.read_line(line));
    EXPECT_EQ(line, "last");
    EXPECT_FALSE(*reader.read_line(line));
    writer.join();
    ::close(p[0]);
}

}  // namespace
