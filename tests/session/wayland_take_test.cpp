// The session worker's takes in a Wayland session, over the program's
// engine: the desktop's sharing portal (the real frontend with a backend of
// the tests' own) and a moving source on a private PipeWire. The take's Stop
// withdraws a dialog that waits for the user, and the desktop ending the
// share stops the take and saves it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "cli/media.hpp"
#include "portal/portal.hpp"
#include "recordings/layout.hpp"
#include "session/engine_take.hpp"
#include "testing/desktop_portal.hpp"
#include "testing/pipewire_rig.hpp"
#include "testing/temp_dir.hpp"
#include "xtest/test_monitors.hpp"

namespace {

using namespace virodada;
using namespace virodada::session;
using namespace std::chrono_literals;
using vd_test::DesktopPortal;

// One size for the test monitor, the video source and the stream the portal offers. The three must
// agree, since the portal describes the source's node as covering that whole monitor.
constexpr int kWidth = 320, kHeight = 180;

// What a take reported by the time its loop ended. At most one of the two optionals is expected to
// be set; a test that finds both empty knows that the take neither saved nor failed.
struct Outcome {
    std::optional<evt::Saved> saved;
    std::optional<std::string> failed;
    std::vector<std::string> notices;
};

// Runs one take on the worker; `tick` is called on every round with the
// commands' sender and whether the take has started.
Outcome run_take(Start start, const std::function<void(CmdSender&, bool started)>& tick) {
    Outcome out;
    bool started = false;
    // Both callbacks share `started` by reference: the event handler sets it, so tick sees true
    // only on rounds after the Started event was handled.
    vd_session_test::drive_engine_take(
        std::move(start), [&](CmdSender& commands) { tick(commands, started); },
        [&](CmdSender& commands, Evt& event) {
            std::visit(
                [&](auto& e) {
                    using E = std::decay_t<decltype(e)>;
                    // The branches are chosen at compile time, so each one may use fields that
                    // only its own event type has. Event types without a branch are ignored.
                    if constexpr (std::is_same_v<E, evt::Started>) {
                        started = true;
                    } else if constexpr (std::is_same_v<E, evt::Notice>) {
                        out.notices.push_back(e.text);
                    } else if constexpr (std::is_same_v<E, evt::Saved>) {
                        out.saved = e;
                        // Saved and Failed are the two events answered with Quit. A take that
                        // reports neither is not asked to quit from here.
                        commands.send(cmd::Quit{});
                    } else if constexpr (std::is_same_v<E, evt::Failed>) {
                        out.failed = e.message;
                        commands.send(cmd::Quit{});
                    }
                },
                event);
        });
    return out;
}

class WaylandSessionTake : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server: run under scripts/test (DISPLAY is unset)";
        if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test sound server: run under scripts/test";
        // The geometry reads as pixels/millimetres for each axis, then the offset:
        // 320/85x180/48+0+0. It matches the position 0,0 and size 320x180 given to the portal
        // below.
        monitor.emplace(std::vector<std::pair<std::string, std::string>>{
            {"vd-wayland-session", fmt::format("{}/85x{}/48+0+0", kWidth, kHeight)}});
        ASSERT_TRUE(monitor->ok());
        ASSERT_TRUE(rig.ok()) << rig.failure();
        auto s = vd_test::VideoSource::start(rig, {.width = kWidth, .height = kHeight});
        ASSERT_TRUE(s) << fmt::format("{:#}", s.error()) << rig.logs();
        source = std::move(*s);
    }
    // Runs after a skipped SetUp too, where the optional is still empty and the reset does
    // nothing.
    void TearDown() override { monitor.reset(); }

    // Reads the node id from `source`, so it may be called only after SetUp has completed. The
    // answer picks how the backend replies to the request.
    DesktopPortal::Options shares_the_monitor(std::string answer) const {
        DesktopPortal::Options o;
        o.answer = std::move(answer);
        o.streams = {{.node_id = source->node_id(), .position = std::pair{0, 0}, .size = std::pair{kWidth, kHeight}}};
        o.frontend_env = rig.env();
        return o;
    }

    Start start() const {
        Start s;
        s.out_dir = tmp / "lib";
        s.mic = false;
        return s;
    }

    // The order of the members matters: `config` builds its path from `tmp`, and `source` comes
    // after `rig`, so it is destroyed while the rig it was started on still exists.
    vd_test::TempDir tmp;
    vd_test::ScopedEnv config{"VIRODADA_CONFIG_DIR", (tmp / "config").string()};
    vd_test::ScopedEnv wayland{"XDG_SESSION_TYPE", "wayland"};
    std::optional<vd_test::TestMonitors> monitor;
    vd_test::PipeWireRig rig;
    std::unique_ptr<vd_test::VideoSource> source;
};

}  // namespace

TEST_F(WaylandSessionTake, StopWithdrawsTheDialogThatWaitsForTheUser) {
    DesktopPortal desktop(shares_the_monitor("hold"));
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    bool stopped = false;
    Outcome o = run_take(start(), [&](CmdSender& commands, bool) {
        // Tick runs on every round, so the flag keeps Stop to a single send. A recorded Start call
        // shows that the request has reached the portal.
        if (!stopped && !desktop.calls_of("Start").empty()) {
            commands.send(cmd::Stop{});
            stopped = true;
        }
    });
    EXPECT_TRUE(stopped) << desktop.logs();
    ASSERT_TRUE(o.failed) << "the take went on";
    // A take stopped before it started ends as Failed, with the same message as a cancelled
    // countdown.
    EXPECT_EQ(*o.failed, countdown_cancelled().message());
    EXPECT_FALSE(desktop.calls_of("RequestClose").empty()) << desktop.logs();
    // A missing folder and an empty one both pass. The existence test comes first because is_empty
    // throws on a missing path.
    EXPECT_FALSE(std::filesystem::exists(tmp / "lib") && !std::filesystem::is_empty(tmp / "lib"));
}

TEST_F(WaylandSessionTake, TheDesktopEndingTheShareStopsTheTakeAndSavesIt) {
    DesktopPortal desktop(shares_the_monitor("grant"));
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    std::optional<std::chrono::steady_clock::time_point> end_at;
    std::optional<Result<uint32_t>> ended;
    Outcome o = run_take(start(), [&](CmdSender&, bool started) {
        // The clock starts at the first round after Started, not when the take is launched, so
        // time spent on the portal's dialog does not count. Two seconds leave a margin over the
        // 1.0 s of video required below.
        if (started && !end_at) end_at = std::chrono::steady_clock::now() + 2s;
        // `ended` is filled by a success and by an error alike, so the sessions are ended once.
        if (end_at && !ended && std::chrono::steady_clock::now() >= *end_at) ended = desktop.end_sessions();
    });
    // Two layers: the outer optional says that the call was made, the inner result that it
    // succeeded.
    ASSERT_TRUE(ended);
    ASSERT_TRUE(*ended) << fmt::format("{:#}", ended->error());
    ASSERT_TRUE(o.saved) << o.failed.value_or("neither saved nor failed") << desktop.logs();
    EXPECT_NE(std::find(o.notices.begin(), o.notices.end(), std::string(portal::kShareEnded)), o.notices.end());
    // Said again with the saved take, where the interface keeps it.
    EXPECT_EQ(o.saved->stats.notice, std::string(portal::kShareEnded));
    const fs::path& video = o.saved->stats.path;
    auto index = recordings::layout::read_index(video.parent_path());
    ASSERT_TRUE(index);
    EXPECT_EQ(index->state, recordings::layout::kStateComplete);
    EXPECT_EQ(vd_cli_test::decode_error(video), std::nullopt);
    EXPECT_GE(vd_cli_test::container_duration(video), 1.0);
}
