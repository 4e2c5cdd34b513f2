// One helper run against scripted helpers: how each way of ending is
// classified, and that no process of the run survives it.

#include "transcript/child/child.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "testing/wait.hpp"
#include "transcript/child/scripts.hpp"

namespace virodada::transcript::child {
namespace {

using namespace std::chrono_literals;
using vd_test::TempDir;

const protocol::Pins kPins{"sha256:model", "sha256:vad"};

// The external protocol's lines, which need no WAV of a real length.
std::string ev(int seq, const std::string& type, const std::string& rest = "") {
    // The doubled braces are fmt escapes for literal ones. `rest` is spliced in right after the
    // type, so it must be empty or start with a comma.
    return fmt::format(R"({{"protocol":"zorvic-transcript/v1","job_id":"clip-0123456789ab-a1","seq":{},"type":"{}"{}}})",
                       seq, type, rest);
}
const std::string kAccepted = ev(0, "accepted", R"(,"provider":"p","model_id":"m","timing":"utterance")");
// Carries seq 1 because it follows kAccepted, which has seq 0.
const std::string kCompleted = ev(1, "completed", R"(,"duration_us":5,"segment_count":0,"outcome":"no_speech")");

struct Fixture {
    TempDir dir;
    fs::path request;
    // The request names a.wav, which is never created; the scripted helpers don't open it.
    Fixture() {
        request = dir / "req.json";
        auto text = protocol::Request::make("clip-0123456789ab-a1", dir / "a.wav", std::nullopt).to_json();
        vd_test::write_file(request, *text);
    }
    // Each call uses the same file name, so a fixture holds one script at a time.
    fs::path helper(const std::string& body) { return vd_test::script(dir, "helper", body); }
    // Prints `lines` (one per echo) and then runs `then`.
    fs::path printing(const std::vector<std::string>& lines, const std::string& then) {
        // Lines are wrapped in single quotes for the shell, so they must not contain one
        // themselves.
        std::string body;
        for (const auto& l : lines) body += "echo '" + l + "'\n";
        return helper(body + then);
    }
    Result<ChildOutcome> run(const fs::path& program, const CancelToken& token, int* events = nullptr) {
        return child::run(program, request, [&](const protocol::Event&) { if (events) ++*events; }, token, kPins);
    }
};

// Flattens each possible result to text, so that a failed comparison shows what came back instead.
// The "error: " and "not broken: " prefixes keep other results from matching an expected message.
std::string broken(const Result<ChildOutcome>& r) {
    if (!r) return "error: " + fmt::format("{:#}", r.error());
    auto* b = std::get_if<outcome::Broken>(&*r);
    return b ? b->message : fmt::format("not broken: variant {}", r->index());
}

TEST(HelperRun, ClassifiesHowTheHelperEnded) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string then;
        std::string broken;  // empty: completed
    };
    // A terminal event alone isn't enough: completed followed by exit 1 is still broken.
    // Conversely, a final event that lacks its newline still counts when the helper exits 0.
    const Case cases[] = {
        {"completed and exit 0", {kAccepted, kCompleted}, "exit 0", ""},
        {"completed then exit 1", {kAccepted, kCompleted}, "exit 1", "transcribe reported completed then exited with exit 1"},
        {"nothing but stderr", {}, "echo 'model missing' >&2; exit 2",
         "the stream ended without a terminal event: transcribe exited with exit 2: model missing"},
        {"bad line", {kAccepted, "not json"}, "exit 0", "parse event line: not json: "},
        {"killed", {kAccepted}, "kill -9 $$", "the stream ended without a terminal event: transcribe exited with signal 9"},
        {"last line without newline", {kAccepted}, "printf '%s' '" + kCompleted + "'", ""},
    };
    for (const Case& c : cases) {
        // A new folder and token per case keep one run's script and stop state out of the next.
        Fixture f;
        CancelToken token;
        auto r = f.run(f.printing(c.lines, c.then), token);
        if (c.broken.empty()) {
            ASSERT_TRUE(r) << c.name;
            EXPECT_TRUE(std::holds_alternative<outcome::Completed>(*r)) << c.name << ": " << broken(r);
        } else {
            // Compared by prefix, because the JSON parser's own wording follows "parse event line:
            // not json: ".
            EXPECT_TRUE(broken(r).starts_with(c.broken)) << c.name << ": " << broken(r);
        }
    }
}

TEST(HelperRun, StderrTailKeepsTheLastTwentyLines) {
    Fixture f;
    CancelToken token;
    // Capture has to span the whole run, since the helper's stderr is forwarded to this process's
    // stderr as well as kept for the message.
    testing::internal::CaptureStderr();
    auto r = f.run(f.helper("for i in $(seq 1 25); do echo \"line $i\" >&2; done; exit 2"), token);
    const std::string printed = testing::internal::GetCapturedStderr();
    std::string tail;
    // Of 25 lines the last 20 are numbers 6 to 25, joined by " | " with no separator before the
    // first.
    for (int i = 6; i <= 25; ++i) tail += fmt::format("{}line {}", i == 6 ? "" : " | ", i);
    EXPECT_EQ(broken(r), "the stream ended without a terminal event: transcribe exited with exit 2: " + tail);
    EXPECT_NE(printed.find("virodada: transcribe: line 1\n"), std::string::npos);
}

TEST(HelperRun, AnOverlongLineStopsTheHelper) {
    Fixture f;
    CancelToken token;
    // A line of exactly the cap, then the helper waits to be stopped.
    auto r = f.run(f.helper("head -c 1048576 /dev/zero | tr '\\0' x; echo; while :; do sleep 0.05; done"), token);
    // The 1048576 x characters plus the newline make 1048577 bytes, one over the cap. The script
    // loops forever, so the run returns only if the helper is stopped.
    EXPECT_EQ(broken(r), "event line of 1048577 bytes exceeds the 1048576 byte cap");
}

TEST(HelperRun, CancelStopsAHelperThatIgnoresSigint) {
    Fixture f;
    auto token = CancelToken::make();
    // An ignored signal stays ignored in child processes, so the background sleep is immune to
    // SIGINT too. The accepted line is printed before the grandchild file appears.
    const fs::path program = f.helper(fmt::format(R"(trap '' INT
echo '{}'
sleep 1000 &
echo $! > {}/grandchild
while :; do sleep 0.05; done)", kAccepted, f.dir.path().native()));
    int events = 0;
    std::thread cancel([&] {
        // Waiting for the file guarantees that the trap is in place; an earlier cancel could end
        // the helper by SIGINT and skip the grace period.
        vd_test::wait_until([&] { return fs::exists(f.dir / "grandchild"); });
        token->request(StopState::Cancel);
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = f.run(program, *token, &events);
    // Joined before the assertions, because a failing ASSERT returns at once and destroying a
    // joinable thread terminates the program.
    cancel.join();
    ASSERT_TRUE(r);
    ASSERT_TRUE(std::holds_alternative<outcome::Cancelled>(*r)) << broken(r);
    EXPECT_FALSE(std::get<outcome::Cancelled>(*r).deferred);
    // Just the accepted line: the script prints no other event.
    EXPECT_EQ(events, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);  // SIGKILL only after the grace
    const int grandchild = std::stoi(vd_test::read_file(f.dir / "grandchild"));
    // Polled, since the killed grandchild may take a moment to disappear; a zombie counts as gone.
    EXPECT_TRUE(vd_test::wait_until([&] { return vd_test::process_gone(grandchild); }));
}

TEST(HelperRun, OutputHeldOpenByWhatTheHelperLeftBehind) {
    Fixture f;
    CancelToken token;
    // The leader exits once its child ignores SIGINT; the child keeps
    // standard output open.
    auto r = f.run(f.helper(fmt::format(R"(echo '{0}'
echo '{1}'
(trap '' INT; echo $BASHPID > {2}/grandchild.new; mv {2}/grandchild.new {2}/grandchild; exec sleep 1000) &
while [ ! -e {2}/grandchild ]; do sleep 0.01; done
exit 0)", kAccepted, kCompleted, f.dir.path().native())), token);
    // The script uses $BASHPID because $$ in a subshell still names the leader, and exec keeps
    // that pid for sleep. The pid file is renamed into place so that the leader never sees it half
    // written. As sleep holds stdout open, end of file can't arrive until it is killed, yet the
    // run must still count as completed.
    ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
    EXPECT_TRUE(std::holds_alternative<outcome::Completed>(*r)) << broken(r);
    const int grandchild = std::stoi(vd_test::read_file(f.dir / "grandchild"));
    EXPECT_TRUE(vd_test::wait_until([&] { return vd_test::process_gone(grandchild); }));
}

TEST(HelperRun, StdoutClosedEarlyWhileTheHelperRuns) {
    Fixture f;
    CancelToken token;
    auto r = f.run(f.helper("exec 1>&-; while :; do sleep 0.05; done"), token);
    // End of file arrives while the script is still looping. It would never exit by itself, and
    // signal 9 in the message shows that it was killed rather than waited for.
    EXPECT_EQ(broken(r), "the stream ended without a terminal event: transcribe exited with signal 9");
}

TEST(HelperRun, MissingProgramAndRequest) {
    Fixture f;
    CancelToken token;
    auto r = f.run(f.dir / "absent", token);
    // A program that can't be started is a NotStarted outcome inside a successful result, not an
    // error.
    ASSERT_TRUE(r);
    auto* ns = std::get_if<outcome::NotStarted>(&*r);
    ASSERT_TRUE(ns);
    // Only the path prefix is checked; the reason after it is left open.
    EXPECT_TRUE(ns->message.starts_with((f.dir / "absent").native() + ": ")) << ns->message;

    // Both paths are missing here, and the error names the request, so the request is read before
    // the program is started.
    auto none = child::run(f.dir / "absent", f.dir / "none.json", [](const protocol::Event&) {}, token, kPins);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "read " + (f.dir / "none.json").native());
}

}  // namespace
}  // namespace virodada::transcript::child
