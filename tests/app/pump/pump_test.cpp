// The worker pump over a fake session worker and a fake clock: the phase and
// texts each event leaves, the take clock, the saved take, and a worker that
// goes away.

#include <gtest/gtest.h>

#include "testing/app_fakes.hpp"

namespace {

using namespace virodada;
using namespace std::chrono_literals;
using vd_test::FakeApp;
namespace evt = session::evt;

session::Stats stats_of(std::filesystem::path path, uint64_t secs) {
    session::Stats s;
    s.path = std::move(path);
    s.duration = {secs, 0};
    s.frames_in = 30;
    s.frames_out = 30;
    s.mic = true;
    return s;
}

TEST(Pump, EventsDriveThePhaseTextsAndTakeClock) {
    FakeApp f;
    auto& a = *f.app;
    a.phase = app::phase::preparing;

    f.worker.send(evt::Phase{"Grant Screen Recording if prompted…"});
    f.worker.send(evt::Countdown{3});
    a.pump(1);
    EXPECT_EQ(a.phase, app::phase::countdown);
    EXPECT_EQ(a.headline, "3");
    EXPECT_EQ(a.countdown, 3);

    f.worker.send(evt::Countdown{0});
    a.pump(1);
    EXPECT_EQ(a.headline, "");

    // A start and a pause in one frame: paused, with the pause begun now.
    a.hud_needs_placement = false;
    f.worker.send(evt::Started{});
    f.worker.send(evt::Paused{});
    a.pump(1);
    EXPECT_EQ(a.phase, app::phase::paused);
    EXPECT_EQ(a.headline, "Paused");
    EXPECT_TRUE(a.hud_needs_placement);
    const auto started = *a.take_elapsed.started_at;
    EXPECT_EQ(a.take_elapsed.paused_since, f.clock->now());

    // A second pause does not move the pause's start; the resume adds
    // exactly the paused span.
    f.clock->advance(2s);
    f.worker.send(evt::Paused{});
    a.pump(1);
    f.clock->advance(3s);
    f.worker.send(evt::Started{});
    a.pump(1);
    EXPECT_EQ(a.phase, app::phase::recording);
    EXPECT_EQ(a.headline, "Recording");
    EXPECT_EQ(a.take_elapsed.started_at, started);
    EXPECT_EQ(a.take_elapsed.paused_total, 5s);
    f.clock->advance(4s);
    EXPECT_EQ(a.take_elapsed.elapsed(f.clock->now()), 4s);

    f.worker.send(evt::Notice{"hello"});
    a.pump(1);
    EXPECT_EQ(a.status, "hello");

    f.worker.send(evt::Failed{"disk full"});
    a.pump(1);
    EXPECT_EQ(a.phase, app::phase::idle);
    EXPECT_EQ(a.headline, "Failed: disk full");
    EXPECT_FALSE(a.take_elapsed.started_at);
    EXPECT_EQ(a.exclusion_refreshes, 0);
}

TEST(Pump, SavedTakeIsRememberedAndSummarised) {
    FakeApp f;
    auto& a = *f.app;
    a.phase = app::phase::recording;
    a.exclusion_refreshes = 2;
    a.committed_displays = a.local_displays;
    const auto video = f.dir.path() / "out" / "rec-1" / "video.mp4";
    std::filesystem::create_directories(video.parent_path());

    auto stats = stats_of(video, 65);
    stats.frames_in = 33;
    f.worker.send(evt::Saved{stats, "12.0 MiB"});
    a.pump(1);

    EXPECT_EQ(a.phase, app::phase::idle);
    EXPECT_EQ(a.headline, "Saved video.mp4");
    EXPECT_EQ(a.setup.saved_title, "Saved video.mp4");
    EXPECT_EQ(a.status, "1:05 · mic · 3 dropped");
    EXPECT_EQ(a.setup.saved_summary, a.status);
    ASSERT_TRUE(a.setup.saved_take);
    EXPECT_EQ(a.setup.saved_take->path, video);
    EXPECT_EQ(a.last_file, video);
    EXPECT_EQ(a.last_file_key, std::filesystem::canonical(video.parent_path()) / "video.mp4");
    EXPECT_EQ(f.saved().last_file, video);
    EXPECT_EQ(a.exclusion_refreshes, 0);
    EXPECT_TRUE(a.committed_displays.empty());
    // Transcripts off: no readiness probe.
    EXPECT_EQ(a.transcriber_probe.requests(), 0);
}

TEST(Pump, SummaryTexts) {
    EXPECT_EQ(app::duration_text(59), "59s");
    EXPECT_EQ(app::duration_text(65), "1:05");
    EXPECT_EQ(app::duration_text(600), "10:00");
    auto s = stats_of("/x.mp4", 5);
    s.mic = true, s.system_audio = true;
    EXPECT_EQ(app::saved_summary(s), "5s · mic and speakers");
    s.mic = false;
    EXPECT_EQ(app::saved_summary(s), "5s · speakers");
    s.system_audio = false;
    EXPECT_EQ(app::saved_summary(s), "5s · silent");
}

TEST(Pump, AWorkerThatStopsMidTakeReturnsTheInterfaceToIdle) {
    FakeApp f;
    auto& a = *f.app;
    a.phase = app::phase::preparing;
    a.panel_visible = false;
    f.worker.send(evt::Started{});
    a.pump(1);
    ASSERT_EQ(a.phase, app::phase::recording);

    f.worker.end();
    a.pump(1);

    EXPECT_TRUE(a.session_ended);
    EXPECT_EQ(a.phase, app::phase::idle);
    EXPECT_EQ(a.headline, app::kWorkerStopped);
    EXPECT_FALSE(a.take_elapsed.started_at);
    EXPECT_TRUE(a.panel_visible);
    // The next start says the same instead of waiting on nobody.
    a.start();
    EXPECT_EQ(a.phase, app::phase::idle);
    EXPECT_EQ(a.headline, app::kWorkerStopped);
}

TEST(Pump, WorkerEndingWhileQuittingIsNoFailure) {
    FakeApp f;
    f.app->request_quit();
    f.worker.end();
    f.app->pump(1);
    EXPECT_TRUE(f.app->session_ended);
    EXPECT_EQ(f.app->headline, "");
}

TEST(Pump, DisplayChangeSelectsAndRemembersTheDisplay) {
    FakeApp f;
    auto& a = *f.app;
    a.phase = app::phase::recording;
    a.hud_needs_placement = false;

    f.worker.send(evt::DisplayChanged{"2"});
    a.pump(1);
    EXPECT_EQ(a.selected_display, 1u);
    EXPECT_TRUE(a.hud_needs_placement);
    ASSERT_TRUE(a.hud_position);
    EXPECT_EQ(a.hud_position->x, 1280 + (1280 - 560) * 0.5f);
    EXPECT_EQ(f.saved().last_display, "2");

    // The display already chosen: nothing moves, the choice is still saved.
    a.hud_needs_placement = false;
    a.hud_position.reset();
    f.worker.send(evt::DisplayChanged{"2"});
    a.pump(1);
    EXPECT_FALSE(a.hud_needs_placement);
    EXPECT_FALSE(a.hud_position);

    // A display that left the list comes back from the take's displays.
    a.committed_displays = {vd_test::display("9", 0, false)};
    f.worker.send(evt::DisplayChanged{"9"});
    a.pump(1);
    EXPECT_EQ(a.displays[a.selected_display].id, "9");
}

TEST(Pump, MicChangeIsSaved) {
    FakeApp f;
    f.worker.send(evt::MicChanged{false});
    f.app->pump(1);
    EXPECT_FALSE(f.app->config.mic);
    EXPECT_FALSE(f.saved().mic);
}

}  // namespace
