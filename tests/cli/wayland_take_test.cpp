// Whole takes of `virodada record` in a Wayland session: the desktop's
// screen-sharing portal (the real xdg-desktop-portal frontend with a backend
// of the tests' own) shares a monitor whose pictures come from a moving
// source on a private PipeWire, while the X server beside it shows a still
// picture of another colour. Each take is judged by its file.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "cli/media.hpp"
#include "platform/user_desktop/user_desktop.hpp"
#include "platform/x11/x11.hpp"
#include "portal/portal.hpp"
#include "testing/child_process.hpp"
#include "testing/desktop_portal.hpp"
#include "testing/pipewire_rig.hpp"
#include "testing/socket_file.hpp"
#include "testing/wait.hpp"
#include "xtest/test_monitors.hpp"
#include "xtest/x_windows.hpp"

namespace vd_cli_test {

namespace {

using namespace std::chrono_literals;
using vd_test::DesktopPortal;
namespace fs = std::filesystem;

const fs::path kVirodada = fs::path(VD_BUILD_DIR) / "src/main/virodada";
constexpr uint32_t kStillX = 0x10E0E0;  // the X server's picture: no colour of the source
// A small monitor, so the sanitizer build's encoder keeps up on a busy machine.
constexpr int kWidth = 320, kHeight = 180;

const char* env_or_null(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

bool near(const std::array<uint8_t, 3>& got, vd_test::Rgb want, int tolerance) {
    return std::abs(int(got[0]) - want.r) <= tolerance && std::abs(int(got[1]) - want.g) <= tolerance &&
           std::abs(int(got[2]) - want.b) <= tolerance;
}

// The take shows the first stream at 0.5 s and the marked one at 3.5 s.
void expect_switched(const fs::path& video, vd_test::Rgb first, vd_test::Rgb then) {
    auto before = pixel(video, 0.5, 20, 20), after = pixel(video, 3.5, 20, 20);
    ASSERT_TRUE(before && after);
    EXPECT_TRUE(near(*before, first, 40)) << int((*before)[0]) << "," << int((*before)[1]) << "," << int((*before)[2]);
    EXPECT_TRUE(near(*after, then, 40)) << int((*after)[0]) << "," << int((*after)[1]) << "," << int((*after)[2]);
}

std::vector<fs::path> videos_under(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
        if (e.path().extension() == ".mp4") out.push_back(e.path());
    }
    return out;
}

class WaylandTake : public ::testing::Test {
protected:
    void SetUp() override {
        if (!env_or_null("DISPLAY")) GTEST_SKIP() << "needs an X server: run under scripts/test (DISPLAY is unset)";
        if (!env_or_null("PULSE_SERVER")) GTEST_SKIP() << "needs the test sound server: run under scripts/test";
        fs::create_directories(tmp / "config");
        vd_test::write_file(tmp / "config" / "config.toml", "");
        monitor.emplace(std::vector<std::pair<std::string, std::string>>{
            {"vd-wayland-small", fmt::format("{}/85x{}/48+0+0", kWidth, kHeight)}});
        ASSERT_TRUE(monitor->ok());
        ASSERT_TRUE(screen.ok());
        screen.open({0, 0, kWidth, kHeight, kStillX});
        screen.sync();
        ASSERT_TRUE(rig.ok()) << rig.failure();
        auto s = vd_test::VideoSource::start(rig, {.width = kWidth, .height = kHeight});
        ASSERT_TRUE(s) << fmt::format("{:#}", s.error()) << rig.logs();
        source = std::move(*s);
    }
    void TearDown() override { monitor.reset(); }

    DesktopPortal::Options shares_the_monitor() const {
        DesktopPortal::Options o;
        o.streams = {{.node_id = source->node_id(), .position = std::pair{0, 0}, .size = std::pair{kWidth, kHeight}}};
        o.frontend_env = rig.env();
        return o;
    }

    std::vector<std::string> env(const DesktopPortal& desktop) const {
        std::vector<std::string> e = {"VIRODADA_CONFIG_DIR=" + (tmp / "config").string(),
                                      "HOME=" + tmp.path().string(), "XDG_VIDEOS_DIR", "XDG_CONFIG_HOME",
                                      "VIRODADA_DIAG_DIR"};
        for (const auto& c : desktop.client_env()) e.push_back(c.name + "=" + c.value.value_or(""));
        return e;
    }

    static fs::path written(const std::string& err) {
        std::smatch m;
        static const std::regex wrote("virodada: wrote (.*) encoder=");
        if (std::regex_search(err, m, wrote)) return m[1].str();
        return {};
    }

    vd_test::TempDir tmp;
    std::optional<vd_test::TestMonitors> monitor;
    vd_test::XScreen screen;
    vd_test::PipeWireRig rig;
    std::unique_ptr<vd_test::VideoSource> source;
};

}  // namespace

TEST_F(WaylandTake, RecordsTheSharedMonitorAndNeverTheXServer) {
    DesktopPortal desktop(shares_the_monitor());
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    auto outcome = vd_test::Child(kVirodada, {"record", "--secs", "3", "--no-mic"}, env(desktop), tmp.path()).wait();
    ASSERT_EQ(outcome.status, 0) << outcome.err << desktop.logs();
    EXPECT_NE(outcome.err.find("virodada: portal display="), std::string::npos) << outcome.err;
    const fs::path video = written(outcome.err);
    ASSERT_FALSE(video.empty()) << outcome.err;
    EXPECT_EQ(decode_error(video), std::nullopt);
    // Each block of the source, not the X server's colour, all through the take.
    for (double at : {0.5, 2.0}) {
        for (auto [x, y] : {std::pair{kWidth / 4, kHeight / 8}, std::pair{kWidth * 3 / 4, kHeight / 2}}) {
            auto got = pixel(video, at, x, y);
            ASSERT_TRUE(got) << at;
            vd_test::Rgb want = source->colour_at(uint32_t(x), uint32_t(y));
            EXPECT_FALSE(near(*got, {uint8_t(kStillX >> 16), uint8_t(kStillX >> 8), uint8_t(kStillX)}, 40))
                << "the X server's picture at " << at << " s";
            EXPECT_TRUE(near(*got, want, 40))
                << "at " << at << " s, " << x << "," << y << ": " << int((*got)[0]) << "," << int((*got)[1]) << ","
                << int((*got)[2]);
        }
    }
    // The grant is kept for the next take, readable by the user alone.
    EXPECT_EQ(vd_test::file_mode(tmp / "config" / "screen-share-token"), 0600u);
}

TEST_F(WaylandTake, TheDesktopEndingTheShareStopsTheTakeAndSavesItWhole) {
    DesktopPortal desktop(shares_the_monitor());
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    vd_test::Child take(kVirodada, {"record", "--secs", "120", "--no-mic"}, env(desktop), tmp.path());
    // The first fragment of the file (the take lands in HOME's recordings): the take records.
    auto recorded = [&] {
        for (const fs::path& v : videos_under(tmp.path())) {
            if (vd_test::read_file(v).find("moof") != std::string::npos) return true;
        }
        return false;
    };
    const bool started = vd_test::wait_until(recorded, 60s);
    auto ended = desktop.end_sessions();
    auto outcome = take.wait();
    ASSERT_TRUE(started) << outcome.err << desktop.logs();
    ASSERT_TRUE(ended) << fmt::format("{:#}", ended.error());
    EXPECT_EQ(*ended, 1u);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.err.find(std::string(virodada::portal::kShareEnded)), std::string::npos) << outcome.err;
    const fs::path video = written(outcome.err);
    ASSERT_FALSE(video.empty()) << outcome.err;
    EXPECT_EQ(decode_error(video), std::nullopt);
    const double secs = container_duration(video);
    EXPECT_GE(secs, 1.5);
    EXPECT_LT(secs, 100.0);  // it stopped when the share ended, not at its own end
}

std::string id_at(int x, int y) {
    auto mons = virodada::x11::monitors();
    if (!mons) return {};
    for (const auto& m : *mons) {
        if (m.x == x && m.y == y && m.width == uint32_t(kWidth) && m.height == uint32_t(kHeight)) return m.id;
    }
    return {};
}

TEST_F(WaylandTake, SwitchesAmongTheSharedMonitorsAndSaysWhenADisplayWasNotShared) {
    vd_test::TestMonitors more({{"vd-wayland-right", fmt::format("{}/85x{}/48+{}+0", kWidth, kHeight, kWidth)},
                       {"vd-wayland-below", fmt::format("{}/85x{}/48+0+{}", kWidth, kHeight, kHeight)}});
    ASSERT_TRUE(more.ok());
    const std::string left = id_at(0, 0), right = id_at(kWidth, 0), below = id_at(0, kHeight);
    ASSERT_FALSE(left.empty() || right.empty() || below.empty());
    // The right monitor's source carries a cursor, which tells its pictures apart.
    const vd_test::SourceSpec marked{.width = kWidth, .height = kHeight, .cursor_at = std::pair{8, 8}, .cursor_side = 32};
    auto other = vd_test::VideoSource::start(rig, marked);
    ASSERT_TRUE(other) << fmt::format("{:#}", other.error()) << rig.logs();

    DesktopPortal::Options o = shares_the_monitor();
    o.streams.push_back(
        {.node_id = (*other)->node_id(), .position = std::pair{kWidth, 0}, .size = std::pair{kWidth, kHeight}});
    DesktopPortal desktop(o);
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    auto outcome = vd_test::Child(kVirodada,
                                  {"record", "--secs", "4", "--no-mic", "--switch", right + "@1.5", "--switch",
                                   below + "@2.5"},
                                  env(desktop), tmp.path())
                       .wait();
    ASSERT_EQ(outcome.status, 0) << outcome.err << desktop.logs();
    EXPECT_NE(outcome.err.find("virodada: portal display=" + left + " "), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("virodada: scheduled switch display=" + right + " "), std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find("virodada: scheduled switch failed: Display " + below +
                               " is not among the screens the desktop shares with this take"),
              std::string::npos)
        << outcome.err;
    const fs::path video = written(outcome.err);
    ASSERT_FALSE(video.empty()) << outcome.err;
    EXPECT_EQ(decode_error(video), std::nullopt);
    expect_switched(video, source->colour_at(20, 20), marked.cursor_colour);
}

namespace {

std::pair<int, int> video_size(const fs::path& video) {
    auto j = nlohmann::json::parse(capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                            "stream=width,height", "-of", "json", video.string()}),
                                   nullptr, false);
    if (j.is_discarded() || !j.contains("streams") || j["streams"].empty()) return {0, 0};
    return {j["streams"][0].value("width", 0), j["streams"][0].value("height", 0)};
}

std::string said(const std::string& err, const std::string& line_start) {
    auto at = err.find(line_start);
    if (at == std::string::npos) return {};
    return err.substr(at, err.find('\n', at) - at);
}

}  // namespace

// Each desktop's own answer (its backend's code at Debian 12's version), with
// two displays of the same size side by side, the right-hand one shared (or
// a virtual output): the take records the shared stream at its own size and
// upright, names a display only where the answer names exactly one, and
// keeps the token only where the desktop keeps the choice.
struct DesktopCase {
    std::string name, desktop;
    int place_x;                  // where the shared output lies on the desktop
    vd_test::SourceSpec source;   // what its stream sends
    std::string kind = "monitor";
    bool named = false;           // the take names the right-hand display, not shared-1
    bool token_kept = true;
    // The take's own XDG_CURRENT_DESKTOP: none, as from ssh, cron or a
    // service unit; the desktop's session sets the frontend's.
    std::optional<std::string> client_desktop = std::nullopt;
};

class WaylandDesktopTake : public WaylandTake {
protected:
    void run(const std::vector<DesktopCase>& cases) {
        vd_test::TestMonitors right_hand(
            {{"vd-wayland-right", fmt::format("{}/85x{}/48+{}+0", kWidth, kHeight, kWidth)}});
        ASSERT_TRUE(right_hand.ok());
        const std::string right = id_at(kWidth, 0);
        ASSERT_FALSE(right.empty());
        for (const DesktopCase& c : cases) {
            SCOPED_TRACE(c.name);
            fs::remove(tmp / "config" / "screen-share-token");
            auto s = vd_test::VideoSource::start(rig, c.source);
            ASSERT_TRUE(s) << fmt::format("{:#}", s.error()) << rig.logs();
            const auto [bw, bh] = (*s)->buffer_size();
            DesktopPortal::Options o;
            o.desktop = c.desktop;
            o.frontend_env = rig.env();
            o.streams = {{.node_id = (*s)->node_id(),
                          .place = std::array{c.place_x, 0, kWidth, kHeight},
                          .pixels = std::pair{int32_t(bw), int32_t(bh)},
                          .kind = c.kind}};
            DesktopPortal desktop(o);
            ASSERT_TRUE(desktop.ok()) << desktop.failure();
            std::vector<std::string> e = env(desktop);
            e.push_back(c.client_desktop ? "XDG_CURRENT_DESKTOP=" + *c.client_desktop : "XDG_CURRENT_DESKTOP");
            auto outcome = vd_test::Child(kVirodada, {"record", "--secs", "2", "--no-mic"}, e, tmp.path()).wait();
            ASSERT_EQ(outcome.status, 0) << outcome.err << desktop.logs();
            const std::string recorded = c.named ? id_at(c.place_x, 0) : "shared-1";
            EXPECT_TRUE(said(outcome.err, "virodada: portal display=").starts_with("virodada: portal display=" + recorded + " "))
                << outcome.err;
            if (!c.named) {
                EXPECT_NE(outcome.err.find("is none of the displays the X server lists"), std::string::npos) << outcome.err;
            }
            const fs::path video = written(outcome.err);
            ASSERT_FALSE(video.empty()) << outcome.err;
            EXPECT_EQ(decode_error(video), std::nullopt);
            // The stream's own pixels, upright: its top-left block top left, its
            // top-right block top right, its lower-left block below.
            EXPECT_EQ(video_size(video), (std::pair{int(c.source.width), int(c.source.height)}));
            const uint32_t w = c.source.width, h = c.source.height;
            for (auto [x, y] : {std::pair{w / 8, h / 16}, std::pair{w * 7 / 8, h / 16}, std::pair{w / 8, h * 5 / 8}}) {
                auto got = pixel(video, 1.0, int(x), int(y));
                ASSERT_TRUE(got);
                vd_test::Rgb want = (*s)->colour_at(x, y);
                EXPECT_TRUE(near(*got, want, 40)) << x << "," << y << ": " << int((*got)[0]) << "," << int((*got)[1])
                                                  << "," << int((*got)[2]);
            }
            EXPECT_EQ(fs::exists(tmp / "config" / "screen-share-token"), c.token_kept) << desktop.logs();
        }
    }
};

TEST_F(WaylandDesktopTake, GnomeAndKdeSharesAreRecordedAsTheyAreAndNamedOnlyWhereTheirAnswerNamesADisplay) {
    run({
        {"gnome: the right-hand monitor, at its exact place", "gnome", kWidth, {.width = 320, .height = 180},
         "monitor", true},
        {"gnome: the left-hand monitor, whose place is (0,0)", "gnome", 0, {.width = 320, .height = 180}, "monitor",
         true},
        {"kde: the right-hand monitor of two of one size", "kde", kWidth, {.width = 320, .height = 180}},
        {"kde: a 200 % monitor, at its own pixels", "kde", kWidth, {.width = 640, .height = 360}},
        {"kde: a virtual output is never a real display", "kde", 0, {.width = 320, .height = 180}, "virtual"},
    });
}

TEST_F(WaylandDesktopTake, WlrootsSharesAreRecordedUprightAndTheirOriginIsNoPlace) {
    run({
        {"wlroots: (0,0) is no place", "wlroots", kWidth, {.width = 320, .height = 180}, "monitor", false, false},
        // A take whose own environment names GNOME on another desktop (an
        // old login's, or a nested session's): the bus says whose backend
        // answered.
        {"wlroots: (0,0) is no place, whatever the take's environment says", "wlroots", kWidth,
         {.width = 320, .height = 180}, "monitor", false, false, "GNOME"},
        {"wlroots: a portrait output comes out upright", "wlroots", kWidth,
         {.width = 180, .height = 320, .transform = 1}, "monitor", false, false},
    });
}

// KDE shares two same-size monitors with no place: neither names a display,
// and a switch still moves between the two shared streams by their own ids.
TEST_F(WaylandTake, AShareThatNamesNoDisplaySwitchesAmongItsOwnStreams) {
    vd_test::TestMonitors right_hand({{"vd-wayland-right", fmt::format("{}/85x{}/48+{}+0", kWidth, kHeight, kWidth)}});
    ASSERT_TRUE(right_hand.ok());
    const vd_test::SourceSpec marked{.width = kWidth, .height = kHeight, .cursor_at = std::pair{8, 8}, .cursor_side = 32};
    auto other = vd_test::VideoSource::start(rig, marked);
    ASSERT_TRUE(other) << fmt::format("{:#}", other.error()) << rig.logs();
    DesktopPortal::Options o;
    o.desktop = "kde";
    o.frontend_env = rig.env();
    o.streams = {{.node_id = source->node_id(), .place = std::array{0, 0, kWidth, kHeight}},
                 {.node_id = (*other)->node_id(), .place = std::array{kWidth, 0, kWidth, kHeight}}};
    DesktopPortal desktop(o);
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    auto outcome = vd_test::Child(kVirodada, {"record", "--secs", "4", "--no-mic", "--switch", "shared-2@1.5"},
                                  env(desktop), tmp.path())
                       .wait();
    ASSERT_EQ(outcome.status, 0) << outcome.err << desktop.logs();
    EXPECT_NE(outcome.err.find("virodada: portal display=shared-1 "), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("virodada: scheduled switch display=shared-2 "), std::string::npos) << outcome.err;
    const fs::path video = written(outcome.err);
    ASSERT_FALSE(video.empty()) << outcome.err;
    expect_switched(video, source->colour_at(20, 20), marked.cursor_colour);
}

// GNOME and KDE restore a kept choice without any dialog. A start that fails
// after such a restore (here: the desktop sends no picture at all, as KDE
// without a GPU does) removes the token, so the next take asks again; a
// damaged token file is removed with a line.
TEST_F(WaylandTake, AFailedStartNeverLeavesATokenThatSilencesTheDialog) {
    auto silent = vd_test::VideoSource::start(rig, {.width = kWidth, .height = kHeight, .silent = true});
    ASSERT_TRUE(silent) << fmt::format("{:#}", silent.error()) << rig.logs();
    DesktopPortal::Options o;
    o.desktop = "kde";
    o.frontend_env = rig.env();
    auto sharing = [&](uint32_t node) {
        return std::vector<DesktopPortal::Stream>{
            {.node_id = node, .place = std::array{0, 0, kWidth, kHeight}, .pixels = std::pair{kWidth, kHeight}}};
    };
    o.streams = sharing(source->node_id());
    const fs::path token = tmp / "config" / "screen-share-token";
    vd_test::write_file(token, "printable but no token\n");
    DesktopPortal desktop(o);
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    auto take = [&](const std::string& secs) {
        return vd_test::Child(kVirodada, {"record", "--secs", secs, "--no-mic"}, env(desktop), tmp.path()).wait();
    };
    auto first = take("1");
    ASSERT_EQ(first.status, 0) << first.err << desktop.logs();
    EXPECT_NE(first.err.find("holds no screen-share token; removed it"), std::string::npos) << first.err;
    EXPECT_FALSE(desktop.calls_of("SelectSources").at(0)["options"].contains("restore_data"));
    ASSERT_TRUE(fs::exists(token)) << desktop.logs();
    const size_t videos = videos_under(tmp.path()).size();

    // The desktop now restores the choice, but its stream sends nothing.
    desktop.set_streams(sharing((*silent)->node_id()));
    auto failed = take("30");
    EXPECT_NE(failed.status, 0) << failed.err;
    EXPECT_NE(failed.err.find("but sent no picture of it within"), std::string::npos) << failed.err;
    EXPECT_EQ(videos_under(tmp.path()).size(), videos) << "a take that never started leaves no file";
    auto starts = desktop.calls_of("Start");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_FALSE(starts[1].value("dialog", true)) << "restored without a dialog" << desktop.logs();
    EXPECT_FALSE(fs::exists(token)) << failed.err;

    // So the next take asks again.
    desktop.set_streams(sharing(source->node_id()));
    auto again = take("1");
    EXPECT_EQ(again.status, 0) << again.err;
    starts = desktop.calls_of("Start");
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_TRUE(starts[2].value("dialog", false)) << again.err;
}

// Ctrl-C or a kill while the desktop's dialog waits withdraws the dialog's
// request and ends the command at once: no file, no bundle.
TEST_F(WaylandTake, AStopWhileTheDialogWaitsWithdrawsItAndEndsAtOnce) {
    DesktopPortal::Options o = shares_the_monitor();
    o.answer = "hold";
    DesktopPortal desktop(o);
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    size_t asked = 0;
    for (auto [signo, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
        SCOPED_TRACE(name);
        fs::create_directories(tmp / name);
        vd_test::Child take(kVirodada, {"record", "--secs", "5", "--no-mic"}, env(desktop), tmp / name);
        ++asked;
        ASSERT_TRUE(vd_test::wait_until([&] { return desktop.calls_of("Start").size() == asked; }, 60s))
            << desktop.logs();
        const auto sent = std::chrono::steady_clock::now();
        ::kill(take.pid(), signo);
        auto outcome = take.wait();
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s) << outcome.err;
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        EXPECT_NE(outcome.err.find(std::string("Error: stopped by ") + name + " before the take began"),
                  std::string::npos)
            << outcome.err;
        EXPECT_EQ(desktop.calls_of("RequestClose").size(), asked) << desktop.logs();
        std::vector<fs::path> bundles;
        for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
            if (e.is_directory() && e.path().filename().string().starts_with("rec-")) bundles.push_back(e.path());
        }
        EXPECT_EQ(bundles, std::vector<fs::path>{});
        EXPECT_EQ(videos_under(tmp.path()), std::vector<fs::path>{});
    }
}

TEST_F(WaylandTake, RefusedAndCancelledDialogsAndAMissingPortalLeaveNoFile) {
    struct Case {
        std::string name;
        DesktopPortal::Options options;
        std::string says;
    };
    DesktopPortal::Options refuse = shares_the_monitor(), cancel = shares_the_monitor();
    refuse.answer = "refuse";
    cancel.answer = "cancel";
    const std::vector<Case> cases = {
        {"refused", refuse, std::string(virodada::portal::kPortalFailedHelp)},
        {"cancelled", cancel, "Screen sharing was cancelled in the desktop's dialog"},
        {"no screen-cast portal", {.screencast = false}, std::string(virodada::portal::kNoPortalHelp)},
    };
    for (const Case& c : cases) {
        DesktopPortal desktop(c.options);
        ASSERT_TRUE(desktop.ok()) << c.name << ": " << desktop.failure();
        auto outcome =
            vd_test::Child(kVirodada, {"record", "--secs", "2", "--no-mic"}, env(desktop), tmp.path()).wait();
        EXPECT_NE(outcome.status, 0) << c.name << ": " << outcome.err;
        EXPECT_NE(outcome.err.find(c.says), std::string::npos) << c.name << ": " << outcome.err;
        EXPECT_EQ(videos_under(tmp.path()), std::vector<fs::path>{}) << c.name;
    }
}

namespace {

// systemd 252's `systemctl --user show-environment` prints NAME=value lines;
// without a user manager it fails as the real one does.
std::string systemctl_standin(const std::optional<std::string>& environment) {
    std::string script = "#!/bin/sh\n";
    if (!environment) return script + "echo 'Failed to connect to bus: No medium found' >&2\nexit 1\n";
    return script + "[ \"$1 $2\" = '--user show-environment' ] || exit 1\ncat <<'END'\n" + *environment + "END\n";
}

// loginctl 252 on a machine without logind.
const char* kLoginctlStandin = "#!/bin/sh\necho 'Failed to connect to bus: No such file or directory' >&2\nexit 1\n";

}  // namespace

// Started from ssh or cron, with nothing of the session in its environment,
// `record` finds the user's Wayland session (the user manager's environment,
// else the compositor's socket in the runtime folder) and records it through
// its portal over the session's own bus.
TEST_F(WaylandTake, AWaylandSessionIsFoundFromOutsideIt) {
    const fs::path run = tmp / "run";
    // The compositor's socket: only one something listens on is taken.
    vd_test::ListeningSocket compositor(run / "wayland-0");
    ASSERT_TRUE(compositor.ok());
    DesktopPortal::Options o = shares_the_monitor();
    o.bus_socket = run / "bus";
    DesktopPortal desktop(o);
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    const std::string display = env_or_null("DISPLAY");
    struct Case {
        std::string name;
        std::optional<std::string> user_environment;  // none: no user manager
        std::string found_in;
        bool named;  // the stream is named through XWayland's display
    } cases[] = {
        {"the user manager's environment",
         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (run / "bus").string() + "\nDISPLAY=" + display +
             "\nWAYLAND_DISPLAY=wayland-0\nXDG_CURRENT_DESKTOP=GNOME\nXDG_SESSION_TYPE=wayland\n",
         "the systemd user environment", true},
        // No X server of the user's is there either: the stream is shared-1.
        {"the sockets alone", std::nullopt, "the Wayland sockets in " + run.string(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path bin = tmp / c.name / "bin";
        fs::create_directories(bin);
        vd_test::write_file(bin / "systemctl", systemctl_standin(c.user_environment));
        vd_test::write_file(bin / "loginctl", kLoginctlStandin);
        for (const char* tool : {"systemctl", "loginctl"}) fs::permissions(bin / tool, fs::perms::owner_all);
        // As cron starts a job: HOME, USER, PATH, the runtime folder.
        std::vector<std::string> args = {"-i", "HOME=" + tmp.path().string(), "USER=ada",
                                         "PATH=" + bin.string() + ":/usr/bin:/bin",
                                         "XDG_RUNTIME_DIR=" + run.string(),
                                         "VIRODADA_CONFIG_DIR=" + (tmp / "config").string()};
        if (!c.named) args.push_back(std::string(virodada::user_desktop::kSocketDirEnv) + "=" + (tmp / "no-x").string());
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* v = env_or_null(keep)) args.push_back(std::string(keep) + "=" + v);
        }
        // `env -i`, then the program and its arguments.
        for (std::string a : {kVirodada.string(), std::string("record"), std::string("--secs"), std::string("2"),
                              std::string("--no-mic")}) {
            args.push_back(std::move(a));
        }
        fs::create_directories(tmp / c.name / "out");
        auto outcome = vd_test::Child("/usr/bin/env", args, {}, tmp / c.name / "out").wait();
        ASSERT_EQ(outcome.status, 0) << outcome.err << desktop.logs();
        EXPECT_NE(outcome.err.find("virodada: recording the Wayland desktop on wayland-0 through its portal (found in " +
                                   c.found_in + ")"),
                  std::string::npos)
            << outcome.err;
        const std::string recorded = c.named ? id_at(0, 0) : "shared-1";
        EXPECT_TRUE(said(outcome.err, "virodada: portal display=").starts_with("virodada: portal display=" + recorded + " "))
            << outcome.err;
        const fs::path video = written(outcome.err);
        ASSERT_FALSE(video.empty()) << outcome.err;
        EXPECT_EQ(decode_error(video), std::nullopt);
        auto got = pixel(video, 1.0, kWidth * 3 / 4, kHeight / 2);
        ASSERT_TRUE(got);
        EXPECT_TRUE(near(*got, source->colour_at(kWidth * 3 / 4, kHeight / 2), 40));
    }
}

// Inside a Wayland session without XWayland (or with RandR failing) the
// desktop's share stands: the take records it as shared-1 and says why, and
// the kept token spares the next take the dialog.
TEST_F(WaylandTake, WithoutAnXDisplayTheShareIsRecordedAsSharedOneAndItsTokenStays) {
    DesktopPortal desktop(shares_the_monitor());
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    std::vector<std::string> e = env(desktop);
    for (const char* gone : {"DISPLAY", "XAUTHORITY"}) e.push_back(gone);
    e.push_back("WAYLAND_DISPLAY=wayland-0");
    const fs::path token = tmp / "config" / "screen-share-token";
    for (int take = 0; take < 2; ++take) {
        SCOPED_TRACE(take);
        fs::create_directories(tmp / std::to_string(take));
        auto outcome =
            vd_test::Child(kVirodada, {"record", "--secs", "2", "--no-mic"}, e, tmp / std::to_string(take)).wait();
        ASSERT_EQ(outcome.status, 0) << outcome.err << desktop.logs();
        const std::string why = said(outcome.err, "virodada: the shared screen (stream ");
        EXPECT_NE(why.find(") has no display's name, since the X server cannot list its displays ("), std::string::npos)
            << outcome.err;
        EXPECT_TRUE(why.ends_with("); it is recorded at its own size as shared-1")) << why;
        EXPECT_TRUE(said(outcome.err, "virodada: portal display=").starts_with("virodada: portal display=shared-1 "))
            << outcome.err;
        const fs::path video = written(outcome.err);
        ASSERT_FALSE(video.empty()) << outcome.err;
        EXPECT_EQ(decode_error(video), std::nullopt);
        EXPECT_TRUE(fs::exists(token)) << outcome.err;
    }
    auto asked = desktop.calls_of("SelectSources");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_TRUE(asked[1]["options"].contains("restore_data")) << "the second take restored the first one's choice";
}

}  // namespace vd_cli_test
