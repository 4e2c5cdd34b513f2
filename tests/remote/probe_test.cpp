// The display probe against listing commands played by the shell: typed
// errors, the answer after a chatty login profile, a large answer, and the
// plain words.
#include <gtest/gtest.h>

#include "remote/probe.hpp"

namespace {

using namespace virodada;
namespace probe = machines::probe;
using namespace std::chrono_literals;

// Plays the remote side with a local shell: the script's stdout, stderr and exit status stand for
// those of the ssh command. The limit covers the whole run, so a script meant to hang passes a
// short one of its own.
Result<std::vector<probe::RemoteDisplay>> run(const std::string& script, std::chrono::milliseconds limit = 5s) {
    return probe::run_listing({"sh", "-c", script}, limit);
}

TEST(RemoteProbe, AnswersAndTypedErrors) {
    // The greeting comes before the JSON, so the list has to be found after other output. A blank
    // label is replaced by "Display 0", built from the index, while " Side " keeps its outer
    // spaces.
    auto ok = run("echo 'Welcome to the box'; echo '[{\"index\":0,\"width\":1920,\"height\":1080,\"label\":\" \"},"
                  "{\"index\":1,\"width\":800,\"height\":600,\"label\":\" Side \"}]'");
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(*ok, (std::vector<probe::RemoteDisplay>{{"Display 0", 0, 1920, 1080}, {" Side ", 1, 800, 600}}));

    // Exit status 3 decides the result even though stdout holds a valid empty list. As stderr
    // carries no needs-grant event, the fixed text is the message.
    auto grant = run("echo '[]'; echo oops >&2; exit 3");
    ASSERT_FALSE(grant);
    EXPECT_EQ(grant.error().kind(), probe::kNeedsGrantKind);
    EXPECT_EQ(grant.error().message(), probe::kNeedsGrantText);

    // serve's own reason is what the host shows: the last needs-grant event,
    // as one line of bounded length, after whatever else came first.
    struct Said {
        // The second script uses printf '%s\n' because some shells' echo would turn the JSON
        // escapes into raw line breaks. In the third, %0500d pads 0 to 500 digits, which must come
        // back cut to the limit.
        std::string script, message;
    } said[] = {
        {R"(echo 'virodada: looking' >&2; echo '{"event":"needs-grant","message":"No X11 desktop here. Sign in."}' >&2; exit 3)",
         "No X11 desktop here. Sign in."},
        {R"(printf '%s\n' '{"event":"needs-grant","message":"\n  first line  \nsecond"}' >&2; exit 3)", "first line"},
        {"printf '{\"event\":\"needs-grant\",\"message\":\"%0500d\"}\\n' 0 >&2; exit 3",
         std::string(probe::kGrantMessageLimit, '0')},
        {R"(echo '{"event":"needs-grant","message":"  "}' >&2; exit 3)", std::string(probe::kNeedsGrantText)},
    };
    for (const auto& c : said) {
        auto r = run(c.script);
        ASSERT_FALSE(r) << c.script;
        EXPECT_EQ(r.error().kind(), probe::kNeedsGrantKind) << c.script;
        EXPECT_EQ(r.error().message(), c.message) << c.script;
    }

    // The empty line is skipped, and the spaces and the carriage return around the warning are
    // trimmed. Only that first line is kept, not the denial after it.
    auto warned = run("printf '\\n  Warning: added host key  \\r\\nPermission denied\\n' >&2; exit 255");
    ASSERT_FALSE(warned);
    EXPECT_EQ(probe::command_line_of(warned.error()), "Warning: added host key");

    // With nothing on stderr the command line is present but empty, unlike the unreadable answer
    // below, which has none at all.
    auto silent = run("exit 1");
    ASSERT_FALSE(silent);
    EXPECT_EQ(probe::command_line_of(silent.error()), "");
    EXPECT_EQ(silent.error().message(), probe::kCommandFailed);

    auto garbage = run("echo '{\"not\":\"a list\"}'");
    ASSERT_FALSE(garbage);
    EXPECT_FALSE(probe::command_line_of(garbage.error()));
    EXPECT_NE(garbage.error().kind(), probe::kTimeoutKind);
}

// An answer far larger than a pipe holds, with the error stream written
// too, is read while the child runs.
TEST(RemoteProbe, LargeAnswerDoesNotHoldTheChild) {
    // Each entry takes about 70 bytes, so stdout passes 200,000 bytes, where a Linux pipe holds
    // 65,536 by default. A reader that waited for the exit first would leave the shell blocked in
    // its write until the limit.
    std::string script =
        "i=0; printf '['; while [ $i -lt 3000 ]; do [ $i -gt 0 ] && printf ','; "
        "printf '{\"index\":%d,\"width\":1,\"height\":1,\"label\":\"display with a long name %d\"}' $i $i; "
        "printf 'noise %d\\n' $i >&2; i=$((i+1)); done; echo ']'";
    auto ok = run(script, 20s);
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ok->size(), 3000u);
}

TEST(RemoteProbe, SilentRemoteTimesOut) {
    auto start = std::chrono::steady_clock::now();
    // With exec, sleep is the child itself, not a grandchild that could outlive the shell and keep
    // the output pipes open.
    auto quiet = run("exec sleep 30", 300ms);
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().kind(), probe::kTimeoutKind);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    // What was written to stderr before the limit ran out is still reported with the error.
    auto said = run("echo 'ssh: connect to host h: Connection timed out' >&2; exec sleep 30", 300ms);
    ASSERT_FALSE(said);
    EXPECT_EQ(probe::command_line_of(said.error()), "ssh: connect to host h: Connection timed out");
}

TEST(RemoteProbe, FirstLineIsCutAt200Characters) {
    std::string long_line(250, 'x');
    EXPECT_EQ(probe::first_nonempty_stderr_line("\n \r\n" + long_line + "\nnext"), std::string(200, 'x'));
    EXPECT_EQ(probe::first_nonempty_stderr_line(" \n\t\n"), "");
    std::string wide;
    // Each of these characters is two bytes in UTF-8, so 210 of them are 420 bytes. Cutting at 200
    // characters leaves 400 bytes; counting bytes would leave 200.
    for (int i = 0; i < 210; ++i) wide += "\xc3\xa9";
    EXPECT_EQ(probe::first_nonempty_stderr_line(wide).size(), 400u);
}

TEST(RemoteProbe, PlainWords) {
    struct Case {
        std::string in, out;
    };
    // The first row also contains "permission denied", so the Tailscale match must win over the
    // login-name one. Matching ignores case, and text that matches nothing is returned trimmed.
    for (const Case& c : std::vector<Case>{
             {"tailscale SSH requires an additional check; permission denied",
              "Tailscale SSH needs approval. Connect with SSH in Terminal, then check again."},
             {"  error: unexpected argument '--x' found ", "error: unexpected argument '--x' found"},
             {"root@h: Permission DENIED (publickey).", "That login name is not on this machine (check the name before the @)"},
             {"virodada is not installed on this machine", "virodada is not installed on this machine"},
             {"ssh: connect to host h port 22: CONNECTION TIMED OUT", "Not reachable on the network"},
             {"  something else  ", "something else"},
             {"   ", ""},
         }) {
        EXPECT_EQ(probe::unreachable_plain_words(c.in), c.out) << c.in;
    }
}

}  // namespace
