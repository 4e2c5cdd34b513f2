// The worker pump over a fake session worker and a fake clock: the phase and
// texts each event leaves, the take clock, the saved take, and a worker that
// goes away; the camera feed and diagnostics recorder a take opens and hands
// on, and views that follow an automatic title.

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bubble/processor/processor.hpp"
#include "naming/fixture.hpp"
#include "naming/rename.hpp"
#include "recordings/names.hpp"
#include "testing/app_fakes.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "transcript/identity/identity.hpp"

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

    f.worker.send(evt::Phase{"Starting screen capture…"});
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
    // A take kept up to its fault says so in the same words as its index.
    f.worker.send(evt::Failed{"disk full; kept 12.0 s at /lib/take/video.mp4", true});
    a.pump(1);
    EXPECT_EQ(a.headline, "Cut short: disk full; kept 12.0 s at /lib/take/video.mp4");
    EXPECT_FALSE(a.take_elapsed.started_at);
    // A countdown the user stopped is no failure.
    a.phase = app::phase::countdown;
    f.worker.send(evt::Failed{std::string(session::kCancelled)});
    a.pump(1);
    EXPECT_EQ(a.phase, app::phase::idle);
    EXPECT_EQ(a.headline, "Cancelled before recording began: nothing was recorded.");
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
    // The writer's own count, not captured less written (the repeat of the
    // last picture and frames after the end change that).
    stats.frames_in = 29;
    stats.drops = 3;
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

// A microphone the take could not open is said until the take turns one
// on, and the user's setting is neither changed nor written.
TEST(Pump, AMicrophoneThatCouldNotOpenIsSaidAndTheSettingStays) {
    FakeApp f;
    f.app->config.mic = true;
    f.app->save_config();
    f.worker.send(evt::MicUnavailable{"no microphone was found."});
    f.app->pump(1);
    EXPECT_EQ(f.app->mic_unavailable, "no microphone was found.");
    EXPECT_TRUE(f.app->config.mic);
    EXPECT_TRUE(f.saved().mic);
    f.worker.send(evt::MicChanged{true});
    f.app->pump(1);
    EXPECT_EQ(f.app->mic_unavailable, "");
    EXPECT_TRUE(f.saved().mic);
}

// The system audio the take could not record is said the same way, and
// the setting stays on until the user changes it.
TEST(Pump, SystemAudioThatCouldNotBeRecordedIsSaidAndTheSettingStays) {
    FakeApp f;
    f.app->config.system_audio = true;
    f.app->save_config();
    f.worker.send(evt::SystemAudioUnavailable{"the sound server did not answer in time."});
    f.app->pump(1);
    EXPECT_EQ(f.app->system_audio_unavailable, "the sound server did not answer in time.");
    EXPECT_TRUE(f.app->config.system_audio);
    EXPECT_TRUE(f.saved().system_audio);
    f.worker.send(evt::SystemAudioChanged{true});
    f.app->pump(1);
    EXPECT_EQ(f.app->system_audio_unavailable, "");
    EXPECT_TRUE(f.saved().system_audio);
}

}  // namespace

namespace camera_take {

using namespace virodada;
using namespace std::chrono_literals;
using vd_test::FakeApp;
namespace evt = session::evt;

bool registry_drained() {
    return vd_test::wait_until([] { return bubble::cleanup::CleanupTasks::default_registry().is_drained(); }, 20s);
}

// The facts of the report a finished recorder wrote, by key.
std::map<std::string, nlohmann::json> report_facts(const std::filesystem::path& take_dir) {
    std::map<std::string, nlohmann::json> out;
    auto report = nlohmann::json::parse(vd_test::read_file(take_dir / "diag.json"));
    for (const auto& f : report["facts"]) out[f["key"].get<std::string>()] = f["value"];
    return out;
}

config::Config camera_settings() {
    auto c = FakeApp::base_config();
    c.frame = frame::Frame::Native;  // the capture area is the whole display
    c.bubble = true;
    c.camera_id = "test:camera";
    c.camera_effects = {.auto_frame = false, .auto_light = true, .detail = false, .background_blur = true};
    return c;
}

// A take's diagnostics recorder writing below `report`, as the worker makes one.
diag::Diag take_recorder(const std::filesystem::path& report) {
    ::setenv(std::string(diag::kEnvVar).c_str(), report.c_str(), 1);
    auto recorder = diag::Diag::from_env();
    ::unsetenv(std::string(diag::kEnvVar).c_str());
    return recorder;
}

// A take whose start found no feed: the first `Started` opens it with the
// user's effects and the take's recorder, records the camera facts, and the
// take's end hands feed and recorder to the clean-up registry, which then
// writes the report.
TEST(PumpCamera, StartedOpensTheFeedWithTheTakesRecorderAndTheEndHandsBothOn) {
    FakeApp f(camera_settings());
    auto& a = *f.app;
    a.cameras = {{"test:camera", "Test camera", {}}};
    a.selected_display = 1;
    a.phase = app::phase::preparing;
    auto recorder = take_recorder(f.dir.path() / "diag");
    ASSERT_TRUE(recorder.on());
    const auto take_dir = *recorder.take_dir();

    f.worker.send(evt::Started{std::move(recorder)});
    a.pump(1);
    ASSERT_TRUE(a.camera_feed);
    EXPECT_EQ(a.camera_feed->effects(), a.config.camera_effects);
    EXPECT_EQ(a.feed_camera_id, "test:camera");
    ASSERT_TRUE(a.diag);
    // Placed at the capture area's bottom-right corner, 28 points in.
    EXPECT_EQ(a.camera_feed->feed().position.x, 1280 + 1280 - 216 - 28);
    EXPECT_EQ(a.camera_feed->feed().position.y, 800 - 216 - 28);
    EXPECT_TRUE(a.camera_feed->feed().reposition);

    f.worker.send(evt::Saved{stats_of(f.dir.path() / "take.mp4", 3), "1 MiB"});
    a.pump(1);
    EXPECT_FALSE(a.camera_feed);
    EXPECT_FALSE(a.diag);
    ASSERT_TRUE(registry_drained());
    auto facts = report_facts(take_dir);
    ASSERT_TRUE(facts.contains("camera.effects")) << facts.size();
    EXPECT_TRUE(facts.contains("camera.bypass"));
    EXPECT_EQ(facts["camera.effects"], bubble::processor::effects_fact_value(a.config.camera_effects));
}

// Without a camera the recorder alone is finished on the registry; with the
// bubble off no camera is opened behind the user's back.
TEST(PumpCamera, WithoutAFeedTheRecorderIsStillFinishedOffTheInterface) {
    auto settings = camera_settings();
    settings.bubble = false;
    FakeApp f(settings);
    auto& a = *f.app;
    a.cameras = {{"test:camera", "Test camera", {}}};
    a.phase = app::phase::preparing;
    auto recorder = take_recorder(f.dir.path() / "diag");
    ASSERT_TRUE(recorder.on());
    const auto take_dir = *recorder.take_dir();

    f.worker.send(evt::Started{std::move(recorder)});
    a.pump(1);
    EXPECT_FALSE(a.camera_feed);
    f.worker.send(evt::Failed{"disk full"});
    a.pump(1);
    EXPECT_FALSE(a.diag);
    ASSERT_TRUE(registry_drained());
    EXPECT_TRUE(report_facts(take_dir).contains("camera.effects"));
}

TEST(PumpCamera, DisplayChangeMovesTheBubbleIntoTheNewCaptureArea) {
    auto settings = camera_settings();
    settings.bubble_x = 40;
    settings.bubble_y = 40;
    FakeApp f(settings);
    auto& a = *f.app;
    a.phase = app::phase::recording;
    a.selected_display = 0;
    a.camera_feed = app::services::CameraFeed::start("test:camera", a.config.camera_effects,
                                                     bubble::avatar::PresentationMode::Camera);
    a.camera_feed->feed().reposition = false;

    f.worker.send(evt::DisplayChanged{"2"});
    a.pump(1);
    const auto& feed = a.camera_feed->feed();
    EXPECT_EQ(feed.position.x, 1280 + 1280 - 216 - 28);
    EXPECT_EQ(feed.position.y, 800 - 216 - 28);
    EXPECT_TRUE(feed.reposition);
    EXPECT_EQ(f.saved().bubble_x, feed.position.x);
    EXPECT_EQ(f.saved().bubble_y, feed.position.y);

    a.camera_feed.reset();
    EXPECT_TRUE(registry_drained());
}

// Automatic naming renamed the selected recording: every view follows it by
// its key, so the transcript card and the headline show the new name.
TEST(PumpRename, AnAutomaticTitleIsFollowedEverywhere) {
    FakeApp f;
    auto& a = *f.app;
    const auto folder = f.dir.path() / "out";
    std::filesystem::create_directories(folder);
    const auto before = folder / "Recording 1.mp4";
    const auto after = folder / "Quarterly plan.mp4";
    vd_test::write_file(before, "video");
    a.remember_last_file(before);
    const auto old_key = *a.last_file_key;
    a.transcript_job_path = old_key;
    app::services::TranscriptView view{"job-1", before, old_key, "", 5, 10, transcript::manifest::Status::transcribing};
    a.transcript_views = {view, {"job-2", folder / "other.mp4", folder / "other.mp4", "", 0, 0, {}}};
    a.last_transcript = view;
    a.setup.saved_take = app::setup::SavedTake{before, std::chrono::system_clock::now()};
    a.setup.saved_title = "Saved " + recordings::name(before);
    a.headline = a.setup.saved_title;

    std::filesystem::rename(before, after);
    a.renamed_by_naming(before, after);

    const auto new_key = app::recording_path::key(after);
    EXPECT_EQ(a.last_file, after);
    EXPECT_EQ(a.last_file_key, new_key);
    EXPECT_EQ(a.transcript_job_path, new_key);
    EXPECT_EQ(a.transcript_views[0].path, after);
    EXPECT_EQ(a.transcript_views[0].key, new_key);
    EXPECT_EQ(a.transcript_views[0].consumed_us, 5);
    EXPECT_EQ(a.transcript_views[1].path, folder / "other.mp4");
    ASSERT_TRUE(a.last_transcript);
    EXPECT_EQ(a.last_transcript->key, new_key);
    EXPECT_EQ(a.setup.saved_take->path, after);
    EXPECT_EQ(a.setup.saved_title, "Saved " + recordings::name(after));
    EXPECT_EQ(a.headline, a.setup.saved_title);
}

// A title applied after an earlier failure: the failure's text is gone
// with the rename; a proposal that cannot be applied leaves its own text.
TEST(PumpRename, ASuccessfulAutomaticTitleEmptiesTheEarlierNamingError) {
    FakeApp f;
    auto& a = *f.app;
    a.config.transcript = true;
    a.config.naming.enabled = true;
    const std::string words = "one two three four five six seven eight nine ten eleven twelve";
    const auto folder = f.dir.path() / "out";
    const auto video = vd_test::make_recording(folder, "Recording 1");
    ASSERT_TRUE(naming::state::admit(video));
    vd_test::commit_transcript(video, words);
    a.remember_last_file(video);
    const auto digest = transcript::identity::sha256_hex(words);

    a.title_status = "Automatic naming: the title runtime ended with status 1";
    a.handle_title_event(naming::event::Generated{video, digest, "Fixing the login form", "test model"}, true);
    EXPECT_EQ(a.title_status, "");
    ASSERT_TRUE(a.last_file);
    EXPECT_NE(*a.last_file, video);
    EXPECT_TRUE(std::filesystem::is_regular_file(*a.last_file));

    // The old path is gone: applying there fails, and says so.
    a.handle_title_event(naming::event::Generated{video, digest, "Fixing the signup form", "test model"}, true);
    EXPECT_TRUE(a.title_status.starts_with("Automatic naming: ")) << a.title_status;
}

TEST(PumpRename, ReconcileDropsOnlyFinishedViewsOfVanishedRecordings) {
    vd_test::TempDir dir;
    const auto kept = dir.path() / "kept.mp4";
    vd_test::write_file(kept, "video");
    using transcript::manifest::Status;
    std::vector<app::services::TranscriptView> views = {
        {"a", kept, kept, "", 0, 0, Status::complete},
        {"b", dir.path() / "gone.mp4", dir.path() / "gone.mp4", "", 0, 0, Status::complete},
        {"c", dir.path() / "moving.mp4", dir.path() / "moving.mp4", "", 0, 0, Status::transcribing},
        {"d", dir.path() / "failed.mp4", dir.path() / "failed.mp4", "", 0, 0, Status::failed},
    };
    app::services::reconcile_library(views);
    std::vector<std::string> ids;
    for (const auto& v : views) ids.push_back(v.job_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
}

}  // namespace camera_take
