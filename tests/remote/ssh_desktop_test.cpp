// Another Linux computer as its user has it: an ordinary sshd whose sessions
// get no DISPLAY, and the user signed in to an X desktop that lets in only
// clients with its cookie (in the account's ~/.Xauthority). `serve` finds
// that desktop by itself: its display is listed over ssh, streamed as H.264
// and recorded by a whole take. A computer without a desktop says so in
// serve's own words.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/user_desktop/user_desktop.hpp"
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
    vd_test::Outcome record(int secs, const fs::path& bin = kVirodada) {
        fs::create_directories(tmp / "config");
        vd_test::write_file(tmp / "config" / "config.toml",
                            "out_dir = \"" + (tmp / "lib").string() + "\"\n\n[[machines]]\nname = \"box\"\nssh = \"" +
                                server->login() + "\"\nremote_bin = \"" + bin.string() + "\"\n");
        vd_test::Child take(kVirodada,
                            {"record", "--secs", std::to_string(secs), "--remote", "box", "--remote-from", "0",
                             "--remote-until", std::to_string(secs + 1)},
                            {"VIRODADA_CONFIG_DIR=" + (tmp / "config").string(), "HOME=" + tmp.path().string(),
                             "PATH=" + server->path_env(), "VIRODADA_REMOTE_TEST_PATTERN", "XDG_VIDEOS_DIR",
                             "XDG_CONFIG_HOME", "VIRODADA_DIAG_DIR"},
                            tmp.path());
        return take.wait();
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
    constexpr int a = vd_test::kRemoteStart;
    auto o = record(a + 6);
    fs::path video = vd_test::video_of(o);
    ASSERT_FALSE(video.empty()) << o.err;
    ASSERT_EQ(o.err.find("remote switch failed"), std::string::npos) << o.err;
    vd_test::expect_duration(video, a + 6);
    // From the first picture of the desk (when depends on how fast its serve
    // starts) every later one is the desk's.
    bool started = false, stayed = true;
    for (double t : {a + 0.0, a + 1.0, a + 2.0, a + 3.0, a + 4.0, a + 5.0, a + 5.5}) {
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

}  // namespace
