// The record command's options are checked before anything is recorded: each
// refusal ends the program with its message and leaves no recording behind.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/child_process.hpp"
#include "testing/desktop.hpp"
#include "testing/write_watch.hpp"

namespace vd_cli_test {

using vd_test::Child;
using vd_test::Outcome;
namespace fs = std::filesystem;
inline const std::filesystem::path kVirodada = std::filesystem::path(VD_BUILD_DIR) / "src/main/virodada";
namespace {

using namespace std::chrono_literals;

// A machine with two X servers of this user's running, and nothing else of a
// desktop the search could find: the command's own environment names none,
// the user manager and logind are not there (as systemd 252's tools say
// without a bus), the runtime folder is empty and the sockets listed are
// these two servers' alone. Every mistake of the command line is said before
// that search, which here would refuse to choose.
class TwoDesktops {
public:
    TwoDesktops() {
        for (auto& x : x_) {
            x = std::make_unique<vd_test::Desktop>(
                vd_test::Desktop::Options{.window_manager = false, .width = 64, .height = 48, .sets_display = false});
            if (x->failure()) {
                failure_ = *x->failure();
                return;
            }
            fs::create_directories(sockets_);
            const std::string name = "X" + x->display().substr(1);
            // A link would be refused as no socket of a server: the folder is
            // on the same file system, so the socket itself is listed there.
            fs::create_hard_link("/tmp/.X11-unix/" + name, sockets_ / name);
        }
        fs::create_directories(bin_);
        fs::create_directories(tmp_ / "run");
        const std::pair<const char*, const char*> tools[] = {
            {"systemctl", "#!/bin/sh\necho 'Failed to connect to bus: No medium found' >&2\nexit 1\n"},
            {"loginctl", "#!/bin/sh\necho 'Failed to connect to bus: No such file or directory' >&2\nexit 1\n"},
        };
        for (const auto& [tool, script] : tools) {
            vd_test::write_file(bin_ / tool, script);
            fs::permissions(bin_ / tool, fs::perms::owner_all);
        }
    }
    const std::optional<std::string>& failure() const { return failure_; }

    // The environment of a command run on this machine, beside `more`.
    std::vector<std::string> env(std::vector<std::string> more) const {
        const char* path = std::getenv("PATH");
        for (std::string e : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE",
                              "DBUS_SESSION_BUS_ADDRESS", "XDG_VIDEOS_DIR", "XDG_CONFIG_HOME"}) {
            more.push_back(std::move(e));
        }
        more.push_back("VIRODADA_X11_SOCKET_DIR=" + sockets_.string());
        more.push_back("XDG_RUNTIME_DIR=" + (tmp_ / "run").string());
        more.push_back("PATH=" + bin_.string() + ":" + (path ? path : "/usr/bin:/bin"));
        return more;
    }

private:
    vd_test::TempDir tmp_;
    fs::path sockets_ = tmp_ / "sockets";
    fs::path bin_ = tmp_ / "bin";
    std::unique_ptr<vd_test::Desktop> x_[2];
    std::optional<std::string> failure_;
};

TEST(RecordOptions, RefusalsComeBeforeTheTake) {
    TwoDesktops machine;
    ASSERT_FALSE(machine.failure()) << *machine.failure();
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::vector<Row> rows = {
        {{"--switch", "x"}, 1, "--switch expects DISPLAY@SECONDS, got \"x\""},
        {{"--switch", "@3"}, 1, "--switch needs a display id, `next` or `prev` before the @ in \"@3\""},
        {{"--switch", "1@soon"}, 1, "--switch time is not a number in \"1@soon\""},
        {{"--switch", "1@-1"}, 1, "--switch time must be a non-negative number in \"1@-1\""},
        {{"--switch", "a\"b@inf"}, 1, "--switch time must be a non-negative number in \"a\\\"b@inf\""},
        // Decimal seconds only: the C reader's hexadecimal is no time, and a
        // time past any take is refused with its range, not wrapped round.
        {{"--switch", "1@0x10"}, 1, "--switch time is not a number in \"1@0x10\""},
        {{"--switch", "60@1e300"}, 1, "--switch time must be at most 31536000 s (a year) in \"60@1e300\""},
        // One display and one time: no display id holds an "@".
        {{"--switch", "a@b@1"}, 1, "--switch expects DISPLAY@SECONDS, got \"a@b@1\""},
        {{"--switch", "1@@2"}, 1, "--switch expects DISPLAY@SECONDS, got \"1@@2\""},
        {{"--pause-from", "0x1", "--pause-until", "2"}, 2, ""},
        {{"--pause-until", "1"}, 1, "--pause-from is required"},
        {{"--pause-from", "1"}, 1, "--pause-until is required"},
        {{"--pause-from", "-1", "--pause-until", "2"}, 1, "--pause-from must be a non-negative number"},
        {{"--pause-from", "2", "--pause-until", "8", "--secs", "8"}, 1,
         "--pause-until must be after --pause-from and before --secs"},
        {{"--pause-from", "3", "--pause-until", "3"}, 1,
         "--pause-until must be after --pause-from and before --secs"},
        // A pause over (almost) the whole take would save a take of a
        // picture or two as if it were one.
        {{"--pause-from", "0", "--pause-until", "7.99", "--secs", "8"}, 1,
         "--pause-from and --pause-until leave less than a second of the take to record"},
        {{"--pause-from", "0.5", "--pause-until", "7.6", "--secs", "8"}, 1,
         "--pause-from and --pause-until leave less than a second of the take to record"},
        {{"--remote-from", "1"}, 1, "--remote is required"},
        {{"--remote", "studio"}, 1, "--remote-from is required"},
        {{"--remote", "studio", "--remote-from", "1"}, 1, "--remote-until is required"},
        {{"--remote", "studio", "--remote-from", "-2", "--remote-until", "1"}, 1,
         "--remote-from must be a non-negative number"},
        {{"--remote", "studio", "--remote-from", "2", "--remote-until", "1"}, 1,
         "--remote-until must be greater than --remote-from"},
        {{"--remote", "studio", "--remote-from", "1", "--remote-until", "1e300"}, 1,
         "--remote-until must be at most 31536000 s (a year)"},
        {{"--remote", "nowhere", "--remote-from", "1", "--remote-until", "2"}, 1,
         "machine is not configured or paired: nowhere"},
        {{"--synthetic-bubble"}, 1, "--synthetic-bubble requires --remote"},
        {{"--stream-url", "rtmp://127.0.0.1/live"}, 1, "--stream-url and --stream-key-file must be given together"},
        {{"--secs", "-1"}, 2, ""},
        // A file the take would replace.
        {{"--out", "{tmp}/taken.mp4"}, 1, "{tmp}/taken.mp4 already exists; choose another path"},
        {{"--out", "{tmp}/no-such-folder/take.mp4", "--synthetic-bubble"}, 1, "--synthetic-bubble requires --remote"},
        // With nothing wrong in the options, the search for the desktop
        // comes next, and it sees both servers.
        {{"--secs", "1"}, 1, "several X11 desktops"},
    };
    for (const auto& row : rows) {
        vd_test::TempDir tmp;
        std::vector<std::string> args = {"record"};
        for (std::string a : row.args) {
            if (auto at = a.find("{tmp}"); at != std::string::npos) a.replace(at, 5, tmp.path().string());
            args.push_back(std::move(a));
        }
        SCOPED_TRACE(::testing::PrintToString(args));
        fs::create_directories(tmp / "config");
        vd_test::write_file(tmp / "config" / "config.toml",
                            "out_dir = \"" + (tmp / "lib").string() +
                                "\"\n\n[[machines]]\nname = \"studio\"\nssh = \"me@studio\"\n");
        vd_test::write_file(tmp / "taken.mp4", "the user's");
        Outcome r = Child(kVirodada, args,
                          machine.env({"VIRODADA_CONFIG_DIR=" + (tmp / "config").string(),
                                       "HOME=" + tmp.path().string()}),
                          tmp.path())
                        .wait();
        EXPECT_EQ(r.status, row.status) << r.err;
        std::string message = row.message;
        if (auto at = message.find("{tmp}"); at != std::string::npos) message.replace(at, 5, tmp.path().string());
        if (message.starts_with("several")) {
            EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        } else if (!message.empty()) {
            EXPECT_EQ(r.err, "Error: " + message + "\n");
        }
        EXPECT_FALSE(fs::exists(tmp / "Videos"));
        EXPECT_EQ(vd_test::read_file(tmp / "taken.mp4"), "the user's");
    }
}

// A FIFO as the stream key file would hold the command before the take,
// saying nothing: it is refused by its kind at once.
TEST(RecordOptions, AStreamKeyFileThatIsAFifoIsRefusedAtOnce) {
    vd_test::TempDir tmp;
    const fs::path key = tmp / "key";
    ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
    const auto began = std::chrono::steady_clock::now();
    Outcome r = Child(kVirodada, {"record", "--stream-url", "rtmp://127.0.0.1/live", "--stream-key-file", key.string()},
                      {"VIRODADA_CONFIG_DIR=" + (tmp / "config").string(), "HOME=" + tmp.path().string(),
                       "XDG_VIDEOS_DIR", "XDG_CONFIG_HOME"},
                      tmp.path())
                    .wait();
    // At once: a sanitizer build's start on a busy machine, no more.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "Error: stream key file " + key.string() + " is not a regular file: it is a FIFO\n");
    EXPECT_FALSE(fs::exists(tmp / "Videos"));
}

// --out at what is no regular file (a FIFO, a terminal, a device) is
// refused as a path that is taken, before anything is opened there: a
// reader of the FIFO sees no writer come and go, and nothing is opened for
// writing.
TEST(RecordOptions, AnOutThatIsNoRegularFileIsRefusedUnopened) {
    vd_test::TempDir tmp;
    const fs::path fifo = tmp / "take.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    virodada::sys::Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    auto pty = vd_test::open_pty();
    ASSERT_TRUE(pty) << "no pseudo-terminal: " << std::strerror(errno);
    for (const fs::path& out : {fifo, pty->path, fs::path("/dev/zero")}) {
        SCOPED_TRACE(out.string());
        vd_test::WriteWatch watch(out);
        ASSERT_TRUE(watch.ok());
        Outcome r = Child(kVirodada, {"record", "--out", out.string()},
                          {"VIRODADA_CONFIG_DIR=" + (tmp / "config").string(), "HOME=" + tmp.path().string(),
                           "XDG_VIDEOS_DIR", "XDG_CONFIG_HOME"},
                          tmp.path())
                        .wait();
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, "Error: " + out.string() + " already exists; choose another path\n");
        EXPECT_FALSE(watch.written());
    }
    struct pollfd p{reader.get(), POLLIN, 0};
    ASSERT_GE(::poll(&p, 1, 0), 0);
    EXPECT_FALSE(p.revents & POLLHUP) << "a writer opened the FIFO";
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_FALSE(fs::exists(tmp / "Videos"));
}

// With diagnostics on, the refusal of a synthetic bubble without a remote
// display comes after diagnostics started, so their report holds it.
TEST(RecordOptions, ASyntheticBubbleWithoutARemoteIsRefusedWithDiagnosticsStarted) {
    TwoDesktops machine;
    ASSERT_FALSE(machine.failure()) << *machine.failure();
    vd_test::TempDir tmp;
    const fs::path diag = tmp / "diag";
    Outcome r = Child(kVirodada, {"record", "--synthetic-bubble"},
                      machine.env({"VIRODADA_CONFIG_DIR=" + (tmp / "config").string(), "HOME=" + tmp.path().string(),
                                   "VIRODADA_DIAG_DIR=" + diag.string()}),
                      tmp.path())
                    .wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "virodada: diagnostics " + diag.string() + "\nvirodada: diagnostics " +
                         (diag / "diag.json").string() + "\nError: --synthetic-bubble requires --remote\n");
    const std::string report = vd_test::read_file(diag / "diag.json");
    EXPECT_NE(report.find("\"session.outcome\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"failed\""), std::string::npos) << report;
    EXPECT_FALSE(fs::exists(tmp / "Videos"));
}

// A take's length is refused in words when its end would not fit: the
// range is a year of seconds, not the digits of the largest double. A
// fraction is said to be one, since only whole seconds are taken, and what
// is no number as that.
TEST(RecordOptions, SecsOutsideItsRangeIsRefusedWithTheRange) {
    const std::pair<std::string, std::string> cases[] = {
        {"9223372036", "Value 9223372036 not in range 0 to 31536000"},
        {"18446744073709551615", "Value 18446744073709551615 not in range 0 to 31536000"},
        {"1e400", "Value 1e400 not in range 0 to 31536000"},
        {"31536001", "Value 31536001 not in range 0 to 31536000"},
        {"-1", "Value -1 not in range 0 to 31536000"},
        {"0.5", "takes whole seconds; 0.5 is not a whole number"},
        {"inf", "Value inf not in range 0 to 31536000"},
        // What is no number at all is said to be none.
        {"0x10", "takes whole seconds; \"0x10\" is not a number"},
        {"5x", "takes whole seconds; \"5x\" is not a number"},
        {"", "takes whole seconds; \"\" is not a number"},
        {"nan", "takes whole seconds; \"nan\" is not a number"},
        {"-nan", "takes whole seconds; \"-nan\" is not a number"},
    };
    for (const auto& [value, says] : cases) {
        SCOPED_TRACE(value);
        vd_test::TempDir tmp;
        Outcome r = Child(kVirodada, {"record", "--secs", value},
                          {"VIRODADA_CONFIG_DIR=" + (tmp / "config").string(), "HOME=" + tmp.path().string(),
                           "XDG_VIDEOS_DIR", "XDG_CONFIG_HOME"},
                          tmp.path())
                        .wait();
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("--secs: " + says), std::string::npos) << r.err;
        EXPECT_LT(r.err.size(), 200u) << r.err;
        EXPECT_FALSE(fs::exists(tmp / "Videos"));
    }
}

// The root's help lists the commands a person runs; the internal and
// pairing commands still work but are not listed.
TEST(RootHelp, ListsSpeechModelRecordAndHelpOnly) {
    vd_test::TempDir tmp;
    Outcome r = Child(kVirodada, {"--help"}, {"VIRODADA_CONFIG_DIR=" + (tmp / "config").string()}, tmp.path()).wait();
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> listed;
    const auto at = r.out.find("Subcommands:");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::istringstream lines(r.out.substr(at));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line) && line.starts_with("  ")) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        listed.push_back(name);
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"speech-model", "record", "help"})) << r.out;

    // A hidden command is still there.
    Outcome pair = Child(kVirodada, {"pair", "--help"}, {"VIRODADA_CONFIG_DIR=" + (tmp / "config").string()},
                         tmp.path())
                       .wait();
    EXPECT_EQ(pair.status, 0) << pair.err;
}

// `record --help` says what each option does, and names each value by its
// kind alone.
TEST(RecordHelp, SaysWhatEveryOptionDoes) {
    vd_test::TempDir tmp;
    Outcome r = Child(kVirodada, {"record", "--help"}, {"VIRODADA_CONFIG_DIR=" + (tmp / "config").string()},
                      tmp.path())
                    .wait();
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    int options = 0;
    while (std::getline(lines, line)) {
        const auto dash = line.find_first_not_of(' ');
        if (dash == std::string::npos || line.compare(dash, 2, "--") != 0 || line.starts_with("--")) continue;
        ++options;
        // The name and its value, then at least two blanks and the words,
        // or the words on the next line where the name is long.
        const auto gap = line.find("  ", dash);
        const std::string head = line.substr(dash, gap == std::string::npos ? std::string::npos : gap - dash);
        std::string words = gap == std::string::npos ? std::string() : line.substr(gap);
        if (words.find_first_not_of(' ') == std::string::npos && std::getline(lines, words)) {
            EXPECT_TRUE(words.starts_with("   ")) << "no words: " << line;
        }
        const auto first = words.find_first_not_of(' ');
        EXPECT_TRUE(first != std::string::npos && words[first] != '-') << "no words: " << line;
        EXPECT_EQ(head.find(':'), std::string::npos) << "a value named twice: " << line;
        EXPECT_EQ(head.find('='), std::string::npos) << line;
    }
    EXPECT_GE(options, 13) << r.out;
    EXPECT_NE(r.out.find("8 unless given"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vd_cli_test
