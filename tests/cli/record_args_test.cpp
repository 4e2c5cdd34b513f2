// The record command's options are checked before anything is recorded: each
// refusal ends the program with its message and leaves no recording behind.

#include <sys/stat.h>

#include <chrono>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/child_process.hpp"

namespace vd_cli_test {

using vd_test::Child;
using vd_test::Outcome;
namespace fs = std::filesystem;
inline const std::filesystem::path kVirodada = std::filesystem::path(VD_BUILD_DIR) / "src/main/virodada";
namespace {

using namespace std::chrono_literals;

TEST(RecordOptions, RefusalsComeBeforeTheTake) {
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
    };
    for (const auto& row : rows) {
        vd_test::TempDir tmp;
        std::vector<std::string> args = {"record"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        fs::create_directories(tmp / "config");
        vd_test::write_file(tmp / "config" / "config.toml",
                            "out_dir = \"" + (tmp / "lib").string() +
                                "\"\n\n[[machines]]\nname = \"studio\"\nssh = \"me@studio\"\n");
        Outcome r = Child(kVirodada, args,
                          {"VIRODADA_CONFIG_DIR=" + (tmp / "config").string(), "HOME=" + tmp.path().string(),
                           "XDG_VIDEOS_DIR", "XDG_CONFIG_HOME"},
                          tmp.path())
                        .wait();
        EXPECT_EQ(r.status, row.status) << r.err;
        if (!row.message.empty()) EXPECT_EQ(r.err, "Error: " + row.message + "\n");
        EXPECT_FALSE(fs::exists(tmp / "Videos"));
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

// With diagnostics on, the refusal of a synthetic bubble without a remote
// display comes after diagnostics started, so their report holds it.
TEST(RecordOptions, ASyntheticBubbleWithoutARemoteIsRefusedWithDiagnosticsStarted) {
    vd_test::TempDir tmp;
    const fs::path diag = tmp / "diag";
    Outcome r = Child(kVirodada, {"record", "--synthetic-bubble"},
                      {"VIRODADA_CONFIG_DIR=" + (tmp / "config").string(), "HOME=" + tmp.path().string(),
                       "XDG_VIDEOS_DIR", "XDG_CONFIG_HOME", "VIRODADA_DIAG_DIR=" + diag.string()},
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

}  // namespace
}  // namespace vd_cli_test
