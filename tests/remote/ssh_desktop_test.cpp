// Another Linux computer as its user has it: an ordinary sshd whose sessions
// get no DISPLAY, and the user signed in to an X desktop that lets in only
// clients with its cookie (in the account's ~/.Xauthority). `serve` finds
// that desktop by itself: its display is listed over ssh, streamed as H.264
// and recorded by a whole take. A computer without a desktop says so in
// serve's own words.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "platform/user_desktop/user_desktop.hpp"
#include "record/remote.hpp"
#include "remote/probe.hpp"
#include "remote/ssh.hpp"
#include "remote/ssh_server.hpp"
#include "testing/child_process.hpp"
#include "testing/remote_take.hpp"
#include "testing/signed_in_desktop.hpp"

namespace {

using namespace std::chrono_literals;
using virodada::sys::Stdio;
namespace fs = std::filesystem;
namespace probe = virodada::machines::probe;

const fs::path kVirodada = fs::path(VD_BUILD_DIR) / "src/main/virodada";
// The colour of the signed-in desktop, which the tests' own desktop lacks.
constexpr const char* kDeskColour = "#ff00ff";

vd_test::SignedInDesktop* desk = nullptr;
vd_test::TempDir* world = nullptr;
vd_test::SshServer* server = nullptr;

// A 32 × 18 picture's middle is the desk's colour.
bool shows_the_desk(const std::vector<uint8_t>& p) {
    if (p.size() < 32 * 18 * 3) return false;
    const uint8_t* m = p.data() + (size_t(9) * 32 + 16) * 3;
    return m[0] > 200 && m[1] < 60 && m[2] > 200;
}

class SignedInOverSsh : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        desk = new vd_test::SignedInDesktop(320, 240);
        world = new vd_test::TempDir();
        if (desk->failure()) return;
        desk->list_in(*world / "x11");
        fs::create_directories(*world / "no-x11");
        server = new vd_test::SshServer(
            {.pass_display = false, .env = {std::string(virodada::user_desktop::kSocketDirEnv) + "=" + (*world / "x11").string()}});
        desk->write_cookie(server->home() / ".Xauthority");
        (void)virodada::sys::run_to_completion(
            {"xsetroot", "-solid", kDeskColour},
            {.env = {{"DISPLAY", desk->display()}, {"XAUTHORITY", (server->home() / ".Xauthority").string()}}});
        // The same account with no desktop: its serve looks in an empty folder.
        vd_test::write_file(*world / "no-desktop", "#!/bin/sh\n" + std::string(virodada::user_desktop::kSocketDirEnv) + "='" +
                                                       (*world / "no-x11").string() + "' exec '" + kVirodada.string() +
                                                       "' \"$@\"\n");
        fs::permissions(*world / "no-desktop", fs::perms::owner_all);
    }
    static void TearDownTestSuite() {
        delete server;
        delete world;
        delete desk;
        server = nullptr;
        world = nullptr;
        desk = nullptr;
    }
    void SetUp() override {
        if (desk->failure()) GTEST_SKIP() << *desk->failure();
        if (server->failure()) GTEST_SKIP() << *server->failure();
    }

    static virodada::config::Machine machine(const fs::path& bin = kVirodada) {
        return {"box", server->login(), bin.string(), std::nullopt};
    }

    // A take of `secs` seconds that records the machine from its start
    // to past its end; `bin` runs on the other side.
    vd_test::Outcome record(int secs, const fs::path& bin = kVirodada) { return start_take(secs, bin).wait(); }

    // The same take, still running, with `env` changes of its own.
    vd_test::Child start_take(int secs, const fs::path& bin = kVirodada, const std::vector<std::string>& env = {}) {
        fs::create_directories(tmp / "config");
        vd_test::write_file(tmp / "config" / "config.toml",
                            "out_dir = \"" + (tmp / "lib").string() + "\"\n\n[[machines]]\nname = \"box\"\nssh = \"" +
                                server->login() + "\"\nremote_bin = \"" + bin.string() + "\"\n");
        std::vector<std::string> changes = {"VIRODADA_CONFIG_DIR=" + (tmp / "config").string(),
                                            "HOME=" + tmp.path().string(), "PATH=" + server->path_env(),
                                            "VIRODADA_REMOTE_TEST_PATTERN", "XDG_VIDEOS_DIR", "XDG_CONFIG_HOME",
                                            "VIRODADA_DIAG_DIR"};
        changes.insert(changes.end(), env.begin(), env.end());
        vd_test::Child take(kVirodada,
                            {"record", "--secs", std::to_string(secs), "--remote", "box", "--remote-from", "0",
                             "--remote-until", std::to_string(secs + 1)},
                            changes, tmp.path());
        return take;
    }

    vd_test::TempDir tmp;
};

TEST_F(SignedInOverSsh, ListsAndStreamsTheDesktopItFinds) {
    auto displays = probe::list_remote_displays(machine(), 60s);
    ASSERT_TRUE(displays) << displays.error().to_string();
    ASSERT_EQ(displays->size(), 1u);
    EXPECT_EQ((*displays)[0].width, 320u);
    EXPECT_EQ((*displays)[0].height, 240u);

    auto args = virodada::remote_ssh::ssh_virodada_argv(server->login(), kVirodada.string(), {},
                                                        {"serve", "--display", "0", "--fps", "10"});
    ASSERT_TRUE(args);
    args->insert(args->begin(), "ssh");
    auto serve = virodada::sys::Child::start(
        *args, {.in = Stdio::pipe(), .out = Stdio::file(tmp / "out.h264"), .err = Stdio::file(tmp / "err"),
                .env = {{"PATH", server->path_env()}}});
    ASSERT_TRUE(serve) << serve.error().to_string();
    auto err = [&] { return vd_test::read_file(tmp / "err"); };
    auto frames = [&] {
        auto out = vd_test::run_tool({"ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-show_entries",
                                      "stream=nb_read_frames", "-of", "csv=p=0", (tmp / "out.h264").string()});
        return out ? std::atoi(out->c_str()) : 0;
    };
    ASSERT_TRUE(vd_test::wait_until([&] { return frames() > 3; }, 60s)) << err();
    EXPECT_NE(err().find("virodada: sharing the desktop on " + desk->display() + " (found in the X server sockets)"),
              std::string::npos)
        << err();
    serve->stdin_pipe().reset();
    auto ended = serve->wait_for(30s);
    ASSERT_TRUE(ended && *ended) << err();
    EXPECT_EQ((*ended)->shell_code(), 0) << err();

    auto stream = vd_test::run_tool({"ffprobe", "-v", "error", "-f", "h264", "-show_entries",
                                     "stream=codec_name,width,height", "-of", "csv=p=0", (tmp / "out.h264").string()});
    ASSERT_TRUE(stream);
    EXPECT_EQ(*stream, "h264,320,240\n");
    auto first = vd_test::run_tool({"ffmpeg", "-v", "error", "-f", "h264", "-i", (tmp / "out.h264").string(),
                                    "-frames:v", "1", "-vf", "scale=32:18", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    ASSERT_TRUE(first);
    EXPECT_TRUE(shows_the_desk({first->begin(), first->end()}));
}

// Local, then the other computer's desktop from the switch to the end.
TEST_F(SignedInOverSsh, WholeTakeRecordsTheDesktopItFinds) {
    vd_test::Child take = start_take(vd_test::kLongTake);
    auto o = vd_test::stop_after(take, tmp / "stderr", vd_test::kFirstPicture, 4s);
    fs::path video = vd_test::video_of(o);
    ASSERT_FALSE(video.empty()) << o.err;
    ASSERT_EQ(o.err.find("remote switch failed"), std::string::npos) << o.err;
    const auto secs = vd_test::stopped_at(o);
    ASSERT_TRUE(secs) << o.err;
    vd_test::expect_duration(video, *secs);
    // From the first picture of the desk (when depends on how fast its serve
    // starts) every later one is the desk's.
    bool started = false, stayed = true;
    for (double t : vd_test::every_second_of(*secs)) {
        bool desk_seen = shows_the_desk(vd_test::picture_at(video, t));
        if (started && !desk_seen) stayed = false;
        started = started || desk_seen;
    }
    EXPECT_TRUE(started) << o.err;
    EXPECT_TRUE(stayed) << o.err;
}

TEST_F(SignedInOverSsh, ComputerWithoutADesktopSaysWhatToDo) {
    auto r = probe::list_remote_displays(machine(*world / "no-desktop"), 60s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), probe::kNeedsGrantKind);
    const std::string& said = r.error().message();
    EXPECT_TRUE(said.starts_with("No X11 desktop of " + vd_test::SshServer::user() + " is running on ")) << said;
    EXPECT_TRUE(said.ends_with(". Sign in to its desktop (an X11 session), then check again.")) << said;

    // A take that switches to it keeps its local display and says why.
    vd_test::Outcome o = record(3, *world / "no-desktop");
    EXPECT_FALSE(vd_test::video_of(o).empty()) << o.err;
    EXPECT_NE(o.err.find("remote switch failed: Remote stream from box needs grant: " + said), std::string::npos) << o.err;
}

// A host whose ssh configuration forwards X11 and the agent: serve still
// gets no DISPLAY and no agent, and finds the desktop by itself.
TEST_F(SignedInOverSsh, ForwardingOfTheHostsConfigurationNeverRidesAlong) {
    vd_test::SshServer forwarding(
        {.pass_display = false,
         .env = {std::string(virodada::user_desktop::kSocketDirEnv) + "=" + (*world / "x11").string()},
         .sshd_lines = {"X11Forwarding yes", "AllowAgentForwarding yes", "XAuthLocation /usr/bin/xauth"},
         .client_lines = {"ForwardX11 yes", "ForwardX11Trusted yes", "ForwardAgent yes"}});
    if (forwarding.failure()) GTEST_SKIP() << *forwarding.failure();
    desk->write_cookie(forwarding.home() / ".Xauthority");
    // An agent of the host's to forward.
    auto agent = virodada::sys::Child::start({"ssh-agent", "-D", "-a", (tmp / "agent").string()},
                                             {.in = Stdio::null(), .out = Stdio::null(), .err = Stdio::null()});
    ASSERT_TRUE(agent) << agent.error().to_string();
    ASSERT_TRUE(vd_test::wait_until([&] { return fs::exists(tmp / "agent"); }, 20s));
    vd_test::ScopedEnv sock("SSH_AUTH_SOCK", (tmp / "agent").string());
    vd_test::ScopedEnv path("PATH", forwarding.path_env());
    // What the session gave serve.
    vd_test::write_file(tmp / "seen", "#!/bin/sh\nenv > '" + (tmp / "env").string() + "'\nexec '" +
                                          kVirodada.string() + "' \"$@\"\n");
    fs::permissions(tmp / "seen", fs::perms::owner_all);

    auto displays = probe::list_remote_displays({"box", forwarding.login(), (tmp / "seen").string(), std::nullopt}, 60s);
    agent->kill_and_reap();
    ASSERT_TRUE(displays) << displays.error().to_string();
    ASSERT_EQ(displays->size(), 1u);
    EXPECT_EQ((*displays)[0].width, 320u);
    const std::string env = vd_test::read_file(tmp / "env");
    EXPECT_EQ(env.find("\nDISPLAY="), std::string::npos) << env;
    EXPECT_EQ(env.find("\nSSH_AUTH_SOCK="), std::string::npos) << env;
}

// The streaming serve stops answering in the middle of a take (it stays
// connected and writes nothing): the take says so, gives the remote display
// up after its limit (made short for the test, still past the notice) as
// it does a lost one, and still ends whole.
TEST_F(SignedInOverSsh, AStalledServeGivesTheNoticeAndTheTakeEndsWhole) {
    constexpr int limit = 8;
    static_assert(std::chrono::seconds(limit) > virodada::record::remote::kStallNotice);
    vd_test::Child take = start_take(vd_test::kLongTake, kVirodada,
                                     {std::string(virodada::record::remote::kTestStallLimit) + "=" + std::to_string(limit)});
    auto err = [&] { return vd_test::read_file(tmp / "stderr"); };
    ASSERT_TRUE(vd_test::wait_until(
        [&] { return err().find("virodada: first picture from box") != std::string::npos; },
        std::chrono::seconds(vd_test::kLongTake)))
        << err();
    // The other side's serve streams for this take.
    const std::string owner = std::to_string(take.pid());
    auto serve_pid = [&]() -> int {
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string cmd = vd_test::read_file(e.path() / "cmdline");
            if (cmd.find(std::string("serve\0--display", 16)) != std::string::npos &&
                cmd.find(std::string("--owner-pid\0", 12) + owner + std::string(1, '\0')) != std::string::npos &&
                !cmd.starts_with("sh")) {
                return std::stoi(name);
            }
        }
        return 0;
    };
    int pid = 0;
    ASSERT_TRUE(vd_test::wait_until([&] { return (pid = serve_pid()) != 0; }, 20s));
    // A stopped serve is ended however the test ends.
    struct Ended {
        int& pid;
        ~Ended() {
            ::kill(pid, SIGKILL);
            ::kill(pid, SIGCONT);
        }
    } ended{pid};
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(vd_test::wait_until([&] { return err().find("No picture from box for 5 s") != std::string::npos; },
                                    30s))
        << err();
    const std::string lost = "remote source lost: No picture from box for ";
    ASSERT_TRUE(vd_test::wait_until([&] { return err().find(lost) != std::string::npos; }, 30s)) << err();
    const std::string said = err();
    EXPECT_GE(std::atoi(said.c_str() + said.find(lost) + lost.size()), limit) << said;
    // The local display again for a while, then the take is ended.
    vd_test::Outcome o = vd_test::stop_after(take, tmp / "stderr", lost, 2s);
    ASSERT_EQ(o.status, 0) << o.err;
    fs::path video = vd_test::video_of(o);
    ASSERT_FALSE(video.empty()) << o.err;
    const auto secs = vd_test::stopped_at(o);
    ASSERT_TRUE(secs) << o.err;
    vd_test::expect_duration(video, *secs);
}

// The leftover step finds a real ssh streaming command of this process by
// its command line and ends it; one for another owner whose id begins with
// the same digits stays.
TEST_F(SignedInOverSsh, TheLeftoverStepEndsARealLeftoverSsh) {
    vd_test::write_file(tmp / "stay", "#!/bin/sh\necho $$ >> '" + (tmp / "remote-pids").string() +
                                          "'\nexec sleep 60\n");
    fs::permissions(tmp / "stay", fs::perms::owner_all);
    const uint32_t self = uint32_t(virodada::sys::current_pid());
    auto start = [&](uint32_t owner) {
        auto args = virodada::remote_ssh::stream_display_ssh_argv(server->login(), (tmp / "stay").string(), 0, 30,
                                                                  owner, false, std::nullopt);
        EXPECT_TRUE(args);
        args->insert(args->begin(), "ssh");
        auto c = virodada::sys::Child::start(
            *args, {.in = Stdio::pipe(), .out = Stdio::null(), .err = Stdio::null(), .env = {{"PATH", server->path_env()}}});
        EXPECT_TRUE(c) << c.error().to_string();
        return std::move(*c);
    };
    auto ours = start(self);
    auto other = start(self * 10);
    auto remote_pids = [&] {
        std::vector<int> out;
        std::ifstream in(tmp / "remote-pids");
        for (int p; in >> p;) out.push_back(p);
        return out;
    };
    ASSERT_TRUE(vd_test::wait_until([&] { return remote_pids().size() == 2; }, 60s));
    virodada::record::remote::end_leftover_processes(int(self));
    auto ended = ours.wait_for(10s);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->has_value()) << "the leftover ssh still runs";
    auto still = other.try_wait();
    ASSERT_TRUE(still);
    EXPECT_FALSE(still->has_value()) << "another owner's ssh was ended";
    other.kill_and_reap();
    for (int p : remote_pids()) ::kill(p, SIGKILL);
}

}  // namespace
