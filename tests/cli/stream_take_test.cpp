// `virodada record` streaming live to a real nginx RTMP ingest on loopback
// while it records on the test X server and sound server: what nginx
// recorded, what the bundle holds, and what the take does when the ingest,
// the stream name or the publisher goes away.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "cli/media.hpp"
#include "publisher/harness/harness.hpp"
#include "libs/virodada-publisher/secret.hpp"
#include "recordings/layout.hpp"
#include "testing/child_process.hpp"
#include "testing/proc.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "xtest/commands.hpp"

namespace vd_cli_test {
namespace {

using namespace std::chrono_literals;
namespace layout = virodada::recordings::layout;
const fs::path kVirodada = fs::path(VD_BUILD_DIR) / "src/main/virodada";
const std::string kKey = "Vd+Key=Zx9:Q";

const char* env_or_null(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The key in every form a message could carry it.
void expect_no_key(const std::string& where, const std::string& text) {
    namespace secret = virodada_publisher::secret;
    for (const std::string& form : {kKey, secret::percent_encode(kKey, true), secret::percent_encode(kKey, false)}) {
        EXPECT_EQ(text.find(form), std::string::npos) << "the key (" << form << ") is in " << where;
    }
}

std::vector<nlohmann::json> stream_lines(const std::string& err) {
    std::vector<nlohmann::json> out;
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);) {
        if (!l.starts_with("virodada: stream {")) continue;
        out.push_back(nlohmann::json::parse(l.substr(17), nullptr, false));
    }
    return out;
}

class StreamTake : public ::testing::Test {
protected:
    void SetUp() override {
        if (!env_or_null("DISPLAY")) GTEST_SKIP() << "needs an X server: run under scripts/test (DISPLAY is unset)";
        if (!env_or_null("PULSE_SERVER")) GTEST_SKIP() << "needs the test sound server: run under scripts/test";
        for (const char* tool : {"nginx", "ffprobe"}) {
            if (!vd_pub_test::have_program(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
        }
        fs::create_directories(tmp / "config");
        vd_test::write_file(tmp / "config" / "config.toml", "out_dir = \"" + (tmp / "lib").string() + "\"\n");
        vd_test::write_file(tmp / "key", kKey + "\n");
        ::chmod((tmp / "key").c_str(), 0600);
        // A sixteenth of the screen keeps the sanitizer build's two encoders
        // at 30 frames a second.
        ASSERT_TRUE(vd_test::succeeds_quietly({"xrandr", "--setmonitor", "vd-test-small", "320/85x180/48+0+0", "none"}));
        nginx.emplace(tmp / "nginx");
        ASSERT_TRUE(nginx->start()) << nginx->error_log();
    }
    void TearDown() override { (void)vd_test::succeeds_quietly({"xrandr", "--delmonitor", "vd-test-small"}); }

    std::unique_ptr<vd_test::Child> record(int secs) {
        fs::create_directories(tmp / "run");
        return std::make_unique<vd_test::Child>(
            kVirodada,
            std::vector<std::string>{"record", "--secs", std::to_string(secs), "--no-mic", "--stream-url", nginx->url(),
                                     "--stream-key-file", (tmp / "key").string()},
            std::vector<std::string>{"VIRODADA_CONFIG_DIR=" + (tmp / "config").string(), "HOME=" + tmp.path().string(),
                                     "VIRODADA_DIAG_DIR=" + (tmp / "diag").string(), "XDG_VIDEOS_DIR",
                                     "XDG_CONFIG_HOME"},
            tmp / "run");
    }
    std::string err_so_far() const { return vd_test::read_file(tmp / "run" / "stderr"); }
    bool wait_for_err(const std::string& needle, std::chrono::milliseconds limit = 30s, size_t times = 1) {
        return vd_test::wait_until([&] { return occurrences(err_so_far(), needle) >= times; }, limit);
    }
    std::optional<pid_t> publisher_pid() {
        std::smatch m;
        const std::string err = err_so_far();
        static const std::regex started("stream publisher started \\(pid ([0-9]+)\\)");
        if (!std::regex_search(err, m, started)) return std::nullopt;
        return pid_t(std::stoi(m[1].str()));
    }

    // The take saved a complete bundle whose video has no gap.
    fs::path expect_saved(const vd_test::Outcome& o) {
        std::smatch m;
        static const std::regex wrote("virodada: wrote (.*) encoder=");
        EXPECT_TRUE(std::regex_search(o.err, m, wrote)) << o.err;
        if (m.empty()) return {};
        fs::path video = m[1].str();
        EXPECT_EQ(o.status, 0) << o.err;
        auto index = layout::read_index(video.parent_path());
        EXPECT_TRUE(index) << index.error().to_string();
        if (index) EXPECT_EQ(index->state, layout::kStateComplete);
        EXPECT_EQ(decode_error(video), std::nullopt);
        // A busy machine may drop pictures while the encoder is behind; each
        // one the program reports may widen a gap by a frame (30 a second).
        // It may also hold the capture back (the X server serves other
        // tests' windows and takes): that was seen to leave 0.37 s without a
        // picture. A take held up by its stream misses what the stream waits
        // for, a publisher's exit or an outage, which is seconds.
        static const std::regex dropped("virodada: ([0-9]+) screen frames dropped");
        std::smatch d;
        const double reported = std::regex_search(o.err, d, dropped) ? std::stod(d[1].str()) : 0;
        const auto gap = frame_gap(video);
        EXPECT_LT(gap.length, 1.0 + reported / 30) << "the gap ends at " << gap.at << " s\n" << o.err;
        return video;
    }

    vd_test::TempDir tmp;
    std::optional<vd_pub_test::Nginx> nginx;
};

TEST_F(StreamTake, ATakeStreamsLiveToTheIngestAndIsSavedWhole) {
    auto take = record(10);
    ASSERT_TRUE(vd_test::wait_until([&] { return publisher_pid().has_value(); }, 60s)) << err_so_far();
    // The key reaches the publisher on a descriptor, never on its command line.
    const auto args = vd_test::exec_done(*publisher_pid(), "virodada-publisher");
    ASSERT_FALSE(args.empty()) << "the publisher (pid " << *publisher_pid()
                               << ") never showed its command line: it is gone or never exec'd\n"
                               << err_so_far();
    const std::string cmdline = vd_test::joined(args);
    EXPECT_NE(std::find(args.begin(), args.end(), "--key-from-fd"), args.end()) << cmdline;
    expect_no_key("the publisher's command line", cmdline);
    vd_test::Outcome o = take->wait();
    const fs::path video = expect_saved(o);

    // The status went live and the publisher ended cleanly after the stop.
    auto lines = stream_lines(o.err);
    ASSERT_FALSE(lines.empty()) << o.err;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& j) { return j["state"] == "live"; })) << o.err;
    EXPECT_EQ(lines.back()["state"], "exited");
    EXPECT_EQ(lines.back()["outcome"], "Ended") << o.err;

    auto flv = nginx->recording();
    ASSERT_TRUE(flv);
    auto probe = vd_pub_test::ffprobe(*flv);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->video_codec, "h264") << probe->raw;
    EXPECT_EQ(probe->audio_codec, "aac") << probe->raw;
    // The stream's picture is the recording's (a small screen is never scaled up).
    auto shot = vd_pub_test::ffprobe(video);
    ASSERT_TRUE(shot);
    EXPECT_EQ(probe->width, shot->width);
    EXPECT_EQ(probe->height, shot->height);
    EXPECT_GE(probe->video_frames, 260) << probe->raw;
    EXPECT_LE(probe->video_frames, 320) << probe->raw;

    expect_no_key("the take's output", o.err + o.out);
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(tmp / "diag", ec)) {
        if (e.is_regular_file()) expect_no_key(e.path().string(), vd_test::read_file(e.path()));
    }
    for (const auto& e : fs::recursive_directory_iterator(tmp / "config", ec)) {
        if (e.is_regular_file()) expect_no_key(e.path().string(), vd_test::read_file(e.path()));
    }
}

TEST_F(StreamTake, AnIngestThatStopsForAWhileIsReconnectedAndTheRecordingHasNoGap) {
    auto take = record(14);
    ASSERT_TRUE(wait_for_err("\"state\":\"live\"", 60s)) << err_so_far();
    nginx->stop();
    const auto down = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for_err("\"state\":\"reconnecting\"")) << err_so_far();
    // The outage itself lasts 3 s: what is waited for here is time, not an event.
    ASSERT_TRUE(vd_test::wait_until([&] { return std::chrono::steady_clock::now() - down >= 3s; }));
    ASSERT_TRUE(nginx->start()) << nginx->error_log();
    ASSERT_TRUE(wait_for_err("\"state\":\"live\"", 30s, 2)) << err_so_far();
    vd_test::Outcome o = take->wait();
    const fs::path video = expect_saved(o);
    EXPECT_NEAR(container_duration(video), 14, 1.5);
    auto lines = stream_lines(o.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["outcome"], "Ended") << o.err;
}

TEST_F(StreamTake, ASecondPublisherOnTheSameNameIsRefusedAndTheTakeStillSaves) {
    static vd_test::TempDir media_dir;
    auto media = vd_pub_test::make_media(media_dir.path(), 2, 160, 90, 30);
    ASSERT_TRUE(media);
    vd_pub_test::Publisher first({{"--url", nginx->url(), "--key-from-fd", "3"}, kKey + "\n"});
    ASSERT_TRUE(first.write_frames(media->frames, false));
    ASSERT_TRUE(first.wait_for("\"state\":\"live\"", 30s)) << first.stderr_text();

    auto take = record(5);
    vd_test::Outcome o = take->wait();
    expect_saved(o);
    EXPECT_NE(o.err.find("virodada: stream key or server rejected"), std::string::npos) << o.err;
    auto lines = stream_lines(o.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["outcome"], "Rejected") << o.err;
    EXPECT_EQ(o.err.find("did not report its exit"), std::string::npos) << o.err;
    expect_no_key("the take's output", o.err);
    first.close_input();
}

TEST_F(StreamTake, APublisherKilledMidTakeLeavesTheTakeToSave) {
    auto take = record(6);
    ASSERT_TRUE(wait_for_err("\"state\":\"live\"", 60s)) << err_so_far();
    auto pid = publisher_pid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    vd_test::Outcome o = take->wait();
    expect_saved(o);
    EXPECT_NE(o.err.find("the publisher was ended by signal 9"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("\"outcome\":\"Signaled(9)\""), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("did not report its exit"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace vd_cli_test
