// Remote machines over real ssh: a private sshd on loopback runs our own
// `virodada serve` for the probe and for takes of `virodada record
// --remote`, whose files are then read back with ffmpeg.
#include <gtest/gtest.h>

#include <cstdlib>
#include <signal.h>

#include <algorithm>
#include <thread>

#include "remote/probe.hpp"
#include "remote/ssh_server.hpp"
#include "testing/child_process.hpp"
#include "testing/remote_take.hpp"

namespace {

using namespace std::chrono_literals;
using vd_test::expect_duration;
using vd_test::is_test_pattern;
using vd_test::pattern_among;
using vd_test::picture_at;
using vd_test::video_of;
namespace fs = std::filesystem;
namespace probe = virodada::machines::probe;

const fs::path kVirodada = fs::path(VD_BUILD_DIR) / "src/main/virodada";

vd_test::SshServer* server = nullptr;

bool has_env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

class RemoteSsh : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new vd_test::SshServer(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        if (!has_env("DISPLAY")) GTEST_SKIP() << "needs an X server: run under scripts/test (DISPLAY is unset)";
        if (server->failure()) GTEST_SKIP() << *server->failure();
        // A small monitor, listed first: both ends record and encode it, so
        // the sanitizer build keeps pace without spare CPU.
        ASSERT_TRUE(run_quietly({"xrandr", "--setmonitor", "vd-remote-small", "320/85x180/48+0+0", "none"}));
    }
    void TearDown() override { (void)run_quietly({"xrandr", "--delmonitor", "vd-remote-small"}); }

    static bool run_quietly(const std::vector<std::string>& argv) {
        auto r = virodada::sys::run_to_completion(argv);
        return r && r->status.success();
    }

    virodada::config::Machine machine(const fs::path& bin = kVirodada) const {
        return {"box", server->login(), bin.string(), std::nullopt};
    }

    // A take of `secs` seconds that records the remote display from `from`
    // to `until`; `bin` runs on the other side.
    vd_test::Outcome take(int secs, double from, double until) { return start(secs, from, until)->wait(); }

    std::unique_ptr<vd_test::Child> start(int secs, double from, double until, const fs::path& bin = kVirodada) {
        fs::create_directories(tmp.path() / "config");
        vd_test::write_file(tmp.path() / "config" / "config.toml",
                            "out_dir = \"" + (tmp.path() / "lib").string() + "\"\n\n[[machines]]\nname = \"box\"\n"
                            "ssh = \"" + server->login() + "\"\nremote_bin = \"" + bin.string() + "\"\n");
        std::vector<std::string> args = {"record", "--secs", std::to_string(secs), "--remote", "box", "--remote-from",
                               std::to_string(from), "--remote-until", std::to_string(until)};
        std::vector<std::string> env = {"VIRODADA_CONFIG_DIR=" + (tmp.path() / "config").string(),
                               "HOME=" + tmp.path().string(), "PATH=" + server->path_env(),
                               "VIRODADA_REMOTE_TEST_PATTERN=1", "XDG_VIDEOS_DIR", "XDG_CONFIG_HOME",
                               "VIRODADA_DIAG_DIR"};
        return std::make_unique<vd_test::Child>(kVirodada, args, env, tmp.path());
    }

    vd_test::TempDir tmp;
};

TEST_F(RemoteSsh, ProbeListsTheRemoteDisplays) {
    auto displays = probe::list_remote_displays(machine());
    ASSERT_TRUE(displays) << displays.error().to_string();
    ASSERT_FALSE(displays->empty());
    EXPECT_EQ((*displays)[0].index, 0u);
    EXPECT_GT((*displays)[0].width, 0u);

    // No program at the configured path nor anywhere else.
    auto missing = probe::list_remote_displays(machine("/nonexistent/virodada"));
    ASSERT_FALSE(missing);
    auto line = probe::command_line_of(missing.error());
    ASSERT_TRUE(line) << missing.error().to_string();
    EXPECT_EQ(probe::unreachable_plain_words(*line), "virodada is not installed on this machine") << *line;
}

// Local, then the other computer (its stream starts within the switch's
// wait), then local again, in one file.
TEST_F(RemoteSsh, RemoteTakeRecordsTheTestPatternAndComesBack) {
    constexpr int a = vd_test::kRemoteStart;
    auto o = take(a + 8, 1, a + 5);
    fs::path video = video_of(o);
    ASSERT_FALSE(video.empty()) << o.err;
    ASSERT_EQ(o.err.find("remote switch failed"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("virodada: remote started "), std::string::npos) << o.err;
    expect_duration(video, a + 8);
    EXPECT_FALSE(is_test_pattern(picture_at(video, 0.5))) << "local before the switch";
    EXPECT_TRUE(pattern_among(video, {a + 2.5, a + 3.5, a + 4.5})) << o.err;
    EXPECT_FALSE(is_test_pattern(picture_at(video, a + 7))) << "local after the switch back";
}

TEST_F(RemoteSsh, WholeTakeOfTheRemoteDisplay) {
    auto child = start(vd_test::kLongTake, 0, vd_test::kLongTake + 1);
    auto o = vd_test::stop_after(*child, tmp.path() / "stderr", vd_test::kFirstPicture, 4s);
    fs::path video = video_of(o);
    ASSERT_FALSE(video.empty()) << o.err;
    ASSERT_EQ(o.err.find("remote switch failed"), std::string::npos) << o.err;
    const auto secs = vd_test::stopped_at(o);
    ASSERT_TRUE(secs) << o.err;
    expect_duration(video, *secs);
    // When the other side's pictures begin depends on how fast its serve
    // starts; from then on the take is theirs.
    EXPECT_TRUE(vd_test::pattern_from_its_start_to(video, vd_test::every_second_of(*secs))) << o.err;
}

// Every process of `serve` on "the other computer" that streams for the
// take of `owner`.
std::vector<pid_t> serve_processes(pid_t owner) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd = vd_test::read_file(e.path() / "cmdline");
        std::vector<std::string> args;
        for (size_t at = 0; at < cmd.size();) {
            size_t end = cmd.find('\0', at);
            if (end == std::string::npos) end = cmd.size();
            args.push_back(cmd.substr(at, end - at));
            at = end + 1;
        }
        if (args.size() < 2 || args[0] != kVirodada.string() || args[1] != "serve") continue;
        auto it = std::find(args.begin(), args.end(), "--owner-pid");
        if (it != args.end() && it + 1 != args.end() && *(it + 1) == std::to_string(owner)) out.push_back(std::stoi(name));
    }
    return out;
}

// The other side's program is killed two seconds after its stream has
// started: the take goes back to the local display and is saved.
TEST_F(RemoteSsh, RemoteEndKilledMidTakeFallsBackAndSaves) {
    auto child = start(vd_test::kLongTake, 0, vd_test::kLongTake + 1);
    ASSERT_TRUE(vd_test::wait_until(
        [&] { return vd_test::read_file(tmp.path() / "stderr").find("virodada: remote started") != std::string::npos; },
        60s))
        << vd_test::read_file(tmp.path() / "stderr");
    // Some remote pictures reach the file before the end.
    std::this_thread::sleep_for(2s);
    auto serve = serve_processes(child->pid());
    ASSERT_EQ(serve.size(), 1u);
    ::kill(serve[0], SIGKILL);
    // The local display again for a while, then the take is ended.
    const std::string lost = "remote source lost: Remote stream from box ended; recording the local display";
    auto o = vd_test::stop_after(*child, tmp.path() / "stderr", lost, 3s);
    fs::path video = video_of(o);
    ASSERT_FALSE(video.empty()) << o.err;
    ASSERT_EQ(o.err.find("remote switch failed"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(lost), std::string::npos) << o.err;
    const auto secs = vd_test::stopped_at(o);
    ASSERT_TRUE(secs) << o.err;
    expect_duration(video, *secs);
    // When the remote's pictures begin depends on how fast ssh logs in, so
    // the whole stretch before the kill could have held them.
    std::vector<double> before_the_kill;
    for (double t = 0.5; t <= *secs - 3; t += 0.5) before_the_kill.push_back(t);
    EXPECT_TRUE(pattern_among(video, before_the_kill)) << o.err;
    EXPECT_FALSE(is_test_pattern(picture_at(video, *secs - 0.5)));
}

}  // namespace
