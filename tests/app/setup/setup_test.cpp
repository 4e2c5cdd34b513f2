#include <chrono>
#include <functional>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "app/library/state.hpp"
#include "app/setup/rules.hpp"
#include "app/view_harness/harness.hpp"
#include "native/writer/writer.hpp"
#include "native/writer/writer_test_support.hpp"
#include "platform/testcam/test_camera.hpp"
#include "recordings/bundle.hpp"
#include "session/end_take.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace virodada::app {
namespace {

using namespace std::chrono_literals;
namespace trace = ui::trace;
using trace::Kind;
using vd_test::views::Views;
namespace fs = std::filesystem;

const trace::Entry& shutter(const Views& v) {
    for (const auto& e : v.panel())
        if (e.kind == Kind::Shutter) return e;
    static trace::Entry none{Kind::Shutter, "<no shutter>"};
    return none;
}

TEST(PanelSize, FollowsTheContentBetweenItsLimits) {
    struct Case {
        float content;
        std::optional<float> inner, monitor;
        std::optional<float> want;
    } cases[] = {
        {100, std::nullopt, std::nullopt, 360},   // never shorter than 360
        {500.2f, 400, std::nullopt, 541},         // content + 40, rounded up
        {2000, 560, std::nullopt, 780},           // never taller than 780
        {2000, 560, 700, 620},                    // or the monitor less 80
        {2000, 560, 300, 360},                    // but not below 360 on a tiny monitor
        {2000, 560, 2160, 780},
        {500, 541, std::nullopt, std::nullopt},   // already there: no command
        {500, 539.5f, std::nullopt, std::nullopt},// within a point
        {500, 538.9f, std::nullopt, 540},         // more than a point off
        {500, std::nullopt, std::nullopt, 540},   // unknown inner height: always sent
    };
    for (const auto& c : cases)
        EXPECT_EQ(setup::size_command(c.content, c.inner, c.monitor), c.want) << c.content;
}

TEST(Panel, TheRootWindowIsSizedToThePanelOnceAndThenLeftAlone) {
    Views v;
    v.viewports->monitor = 900;
    v.panel_frame();
    v.panel_frame();
    ASSERT_FALSE(v.platform->root_sizes.empty());
    auto want = v.platform->root_sizes.back();
    EXPECT_EQ(want.width, 380);
    EXPECT_GE(want.height, 360);
    EXPECT_LE(want.height, 820);
    // The window takes the size; from then on no command is sent.
    ImGui::SetCurrentContext(v.root->context());
    ImGui::GetIO().DisplaySize = ImVec2(380, want.height);
    v.platform->root_sizes.clear();
    v.panel_frame();
    v.panel_frame();
    EXPECT_TRUE(v.platform->root_sizes.empty());
}

TEST(RecordAction, EnabledOnlyWhenATakeCanStart) {
    struct Case {
        const char* name;
        uint8_t phase;
        bool rename_pending;
        bool camera_only;
        bool camera;
        bool enabled;
        const char* caption;
    } cases[] = {
        {"idle", phase::idle, false, false, false, true, "Start recording"},
        {"preparing", phase::preparing, false, false, false, false, "Preparing recording"},
        {"counting down", phase::countdown, false, false, false, false, "Preparing recording"},
        {"rename pending", phase::idle, true, false, false, false, "Start recording"},
        {"camera only without a camera", phase::idle, false, true, false, false, "Start recording"},
        {"camera only with a camera", phase::idle, false, true, true, true, "Start recording"},
    };
    for (const auto& c : cases) {
        Views v;
        v.app->phase = c.phase;
        if (c.rename_pending) v.app->library.rename_pending = "/tmp/a.mp4";
        v.app->config.camera_only = c.camera_only;
        if (c.camera) v.app->cameras = {cameras::Camera{.id = "v4l2:cam", .name = "Desk camera"}};
        v.panel_frame();
        const auto& s = shutter(v);
        EXPECT_EQ(s.label, c.caption) << c.name;
        EXPECT_EQ(s.enabled, c.enabled) << c.name;
        bool hint = v.panel_find("Choose an available camera to record.") != nullptr;
        EXPECT_EQ(hint, c.camera_only && !c.camera) << c.name;
        // The tabs and Settings go with the phase too.
        ASSERT_NE(v.panel_find("Recordings"), nullptr) << c.name;
        EXPECT_EQ(v.panel_find("Recordings")->enabled, c.phase == phase::idle) << c.name;
    }
}

TEST(RecordAction, AClickStartsTheTake) {
    Views v;
    v.panel_frame();
    v.click_panel(shutter(v));
    EXPECT_EQ(v.app->phase, phase::preparing);
    auto sent = v.sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(std::holds_alternative<session::cmd::Start>(sent.front()));
    v.panel_frame();
    EXPECT_EQ(shutter(v).label, "Preparing recording");
    EXPECT_FALSE(shutter(v).enabled);

    // While preparing, Cancel stops the take being prepared.
    const auto* cancel = v.panel_find("Cancel");
    ASSERT_NE(cancel, nullptr);
    v.click_panel(*cancel);
    sent = v.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<session::cmd::Stop>(sent[0]));
    EXPECT_EQ(v.app->headline, "Cancelling…");
}

// A bubble camera that is unplugged: the camera field says so, Record is
// refused with the same words, and the panel's button goes on without it.
TEST(RecordAction, AnUnpluggedCameraIsNamedAndTheTakeGoesOnWithoutIt) {
    Views v;
    v.app->config.bubble = true;
    v.app->config.camera_id = "v4l2:usb-Desk_Cam-video-index0";
    v.app->set_cameras({{"v4l2:usb-Desk_Cam-video-index0", "Desk Cam", {}}});
    v.app->set_cameras({});
    v.panel_frame();
    EXPECT_NE(v.panel_find("Desk Cam is not connected"), nullptr);
    v.click_panel(shutter(v));
    EXPECT_TRUE(v.sent().empty());
    v.panel_frame();
    EXPECT_NE(v.panel_find("Camera Desk Cam is not connected. Connect it, or record without the camera."), nullptr);
    const auto* without = v.panel_find("Record without the camera");
    ASSERT_NE(without, nullptr);
    v.click_panel(*without);
    auto sent = v.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<session::cmd::Start>(sent[0]));
    EXPECT_FALSE(v.app->config.bubble);
    EXPECT_EQ(v.app->config.camera_id, "v4l2:usb-Desk_Cam-video-index0");
}

TEST(SavedRow, ShownForTenSecondsThenGone) {
    Views v;
    v.app->headline = "Saved Take 1";
    v.app->status = "0:12 · microphone";
    v.app->setup.saved_title = "Saved Take 1";
    v.app->setup.saved_summary = "0:12 · microphone";
    v.app->setup.saved_take = setup::SavedTake{v.dir / "Take 1", v.clock->wall()};

    // The second frame is laid out with the row's room below the cards.
    v.panel_frame();
    v.panel_frame();
    ASSERT_NE(v.panel_find("Recording saved"), nullptr);
    ASSERT_NE(v.panel_find("View"), nullptr);
    EXPECT_TRUE(v.panel_find("View")->enabled);
    // One line: the label and the button's own label read on one baseline,
    // though the button is taller than the text.
    const auto* said = v.panel_find("Recording saved");
    const auto* view = v.panel_find("View");
    EXPECT_NEAR(said->centre().y, view->centre().y, 1.0f);
    EXPECT_LE(view->min.y, said->min.y);
    // The headline and its summary are not repeated above the row.
    EXPECT_EQ(v.panel_find("Saved Take 1"), nullptr);
    EXPECT_EQ(v.panel_find("0:12 · microphone"), nullptr);
    // A repaint is asked for when the row is due to go.
    EXPECT_EQ(*v.platform->repaint_after, 10000ms);

    v.clock->advance(9900ms);
    v.panel_frame();
    EXPECT_NE(v.panel_find("Recording saved"), nullptr);
    EXPECT_EQ(*v.platform->repaint_after, 100ms);

    v.clock->advance(100ms);
    v.panel_frame();
    EXPECT_EQ(v.panel_find("Recording saved"), nullptr);
    EXPECT_EQ(v.panel_find("Saved Take 1"), nullptr) << "the headline stays hidden after the row";

    // Never while a take is being prepared; disabled View while a rename waits.
    Views w;
    w.app->setup.saved_take = setup::SavedTake{w.dir / "Take 2", w.clock->wall()};
    w.app->phase = phase::preparing;
    w.panel_frame();
    EXPECT_EQ(w.panel_find("Recording saved"), nullptr);
    w.app->phase = phase::idle;
    w.app->library.rename_pending = "/tmp/x";
    w.panel_frame();
    ASSERT_NE(w.panel_find("View"), nullptr);
    EXPECT_FALSE(w.panel_find("View")->enabled);
}

// A take whose encoder fell behind: the writer's own count of the frames it
// dropped is said under "Recording saved" for as long as the row lasts, and
// the bundle's index keeps it, so the library row says it after a fresh
// scan.
TEST(SavedRow, ATakeThatDroppedFramesSaysSoAndItsLibraryRowKeepsIt) {
    Views v;
    const fs::path bundle = v.dir / "out" / "Dropped";
    const fs::path video = bundle / "video.mp4";
    fs::create_directories(bundle);
    ASSERT_TRUE(recordings::initialize(bundle, "video.mp4"));

    // The writer, its screen encoder held back while 30 pictures come.
    auto clock = std::make_shared<media::ManualClock>(0);
    char err[512] = {};
    vd_test::WriterPtr w(
        vd_writer_new(video.c_str(), 64, 64, false, false, false, false, false, false, err, sizeof err, clock));
    ASSERT_TRUE(w) << err;
    auto take = recordings::begin_take(video);
    ASSERT_TRUE(take) << take.error().to_string();
    std::atomic<bool> held{true};
    vd_writer_set_encode_hook(w.get(), [&] {
        while (held.load()) std::this_thread::sleep_for(1ms);
    });
    const auto picture = vd_test::bgra_frame(64, 64, 40, 80, 120);
    for (int64_t n = 0; n < 30; ++n) {
        clock->set_ns(n * vd_test::kSecond / 30);
        vd_writer_push(w.get(), vd_test::screen(picture, n), 0);
    }
    ASSERT_TRUE(vd_test::wait_until([&] { return vd_writer_pending(w.get()) == 0; }));
    held = false;
    vd_test::settle(w.get());
    clock->set_ns(vd_test::kSecond);
    uint64_t written = 0;
    ASSERT_TRUE(vd_writer_finish(w.get(), err, sizeof err, &written)) << err;
    const uint64_t drops = vd_writer_drops(w.get());
    ASSERT_GT(drops, 0u) << "the held encoder dropped nothing";

    session::Stats stats;
    stats.path = video;
    stats.duration = {1, 0};
    stats.frames_out = written;
    stats.drops = drops;
    struct stat st {};
    ASSERT_EQ(::stat(video.c_str(), &st), 0);
    stats.file_id = std::pair<uint64_t, uint64_t>{uint64_t(st.st_dev), uint64_t(st.st_ino)};
    auto saved = session::save_take(*take, stats, [](const fs::path& p) -> Result<fs::path> { return p; });
    ASSERT_TRUE(saved) << saved.error().to_string();
    w.reset();

    v.fake.worker.send(session::evt::Saved{stats, "12.0 MiB"});
    v.app->pump(1);
    v.panel_frame();
    v.panel_frame();
    const std::string lost = fmt::format("{} frame{} dropped (encoder behind)", drops, drops == 1 ? "" : "s");
    ASSERT_NE(v.panel_find("Recording saved"), nullptr);
    const auto* said = v.panel_find(lost);
    ASSERT_NE(said, nullptr) << "the drops are not said beside the saved row";
    EXPECT_GT(said->min.y, v.panel_find("Recording saved")->min.y);
    v.clock->advance(9900ms);
    v.panel_frame();
    EXPECT_NE(v.panel_find(lost), nullptr) << "gone before the row";
    v.clock->advance(100ms);
    v.panel_frame();
    EXPECT_EQ(v.panel_find(lost), nullptr) << "it goes with the row";

    const auto entries = library::scan_folder(v.dir / "out");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].detail.ends_with(" · " + lost)) << entries[0].detail;
}

TEST(SavedRow, ViewSelectsTheSavedTakeEvenAfterAnotherWasPicked) {
    Views v;
    // The smallest window: the row is below the scrolled body, in view once
    // the body has left it room.
    ImGui::SetCurrentContext(v.root->context());
    ImGui::GetIO().DisplaySize = ImVec2(380, 360);
    const fs::path take = v.dir / "out" / "Take 1" / "video.mp4";
    const fs::path other = v.dir / "out" / "Other" / "video.mp4";
    fs::create_directories(take.parent_path());
    fs::create_directories(other.parent_path());
    vd_test::write_file(take, "video");
    vd_test::write_file(other, "video");
    v.app->setup.saved_take = setup::SavedTake{take, v.clock->wall()};
    v.app->select_library_recording(other);
    v.panel_frame();
    v.panel_frame();
    ASSERT_NE(v.panel_find("View"), nullptr);
    v.click_panel(*v.panel_find("View"));
    EXPECT_EQ(v.app->setup.tab, 1);
    EXPECT_EQ(v.app->last_file, take);
    EXPECT_EQ(v.app->last_file_key, recording_path::key(take));
    ASSERT_TRUE(v.app->library.remembered);
    EXPECT_EQ(v.app->library.remembered->path, take);
    auto stored = config::Config::load_at(v.dir / "config.toml");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->last_file, take);
}

// Every line of the panel that tells the user what happened is laid out
// whole, wrapped inside the panel and within the window, on the smallest
// window and with a body taller than it.
TEST(Notices, ALongNoticeIsLaidOutWholeInsideThePanelAndInView) {
    const std::string kept =
        "Your settings file could not be read (parse config.toml: expected a value at line 3, column 9). It was "
        "kept as config.toml.bad-20261219-070512; Virodada uses the default settings.";
    const std::string failed =
        "Failed: write media: /home/someone/Videos/Virodada/2026-12-19 07-05-12/video.mp4: No space left on device";
    const std::string unbroken(160, 'x');  // no place to break but anywhere
    struct Case {
        const char* what;
        int tab;
        std::function<void(VirodadaApp&)> set;
        std::string text;
    } cases[] = {
        {"the settings notice", 0, [&](VirodadaApp& a) { a.notice = kept; }, kept},
        {"a take's failure", 0, [&](VirodadaApp& a) { a.headline = failed; }, failed},
        {"the detail line", 0, [&](VirodadaApp& a) { a.status = failed; }, failed},
        {"a word longer than the panel", 0, [&](VirodadaApp& a) { a.notice = unbroken; }, unbroken},
        {"the library's notice", 1, [&](VirodadaApp& a) { a.library.notice = kept; }, kept},
        {"a transcript action's failure", 1, [&](VirodadaApp& a) { a.recordings_status = failed; }, failed},
    };
    for (const auto& c : cases) {
        Views v;
        ImGui::SetCurrentContext(v.root->context());
        ImGui::GetIO().DisplaySize = ImVec2(380, 360);
        v.app->setup.tab = c.tab;
        c.set(*v.app);
        v.panel_frame();
        v.panel_frame();
        const trace::Entry* e = v.panel_find(c.text);
        ASSERT_NE(e, nullptr) << c.what << ": the whole text is not drawn as one entry";
        constexpr float line = 12;
        EXPECT_GE(e->min.x, 20) << c.what;
        EXPECT_LE(e->max.x, 380 - 20 + 0.5f) << c.what << ": past the panel's right edge";
        EXPECT_GT(e->max.y - e->min.y, 1.5f * line) << c.what << ": not wrapped";
        EXPECT_GE(e->min.y, 0) << c.what;
        EXPECT_LE(e->max.y, 360) << c.what << ": below the window";
    }
}

// What a take leaves to say (the saved row, a source it went without, a
// cancel) comes and goes below the Capture and Audio cards: no control of
// the tab moves, and the notice is drawn inside the window, below the last
// control, on a tall window and on the smallest.
TEST(Notices, WhatATakeLeavesToSayMovesNoControlOfTheRecordTab) {
    const std::string without = std::string(kWithoutMicThen) + "the chosen microphone is not connected.";
    struct Case {
        const char* what;
        std::function<void(VirodadaApp&, Views&)> set;
        std::string shown;
        bool below_the_cards = true;
    } cases[] = {
        {"a saved take",
         [](VirodadaApp& a, Views& v) {
             a.headline = a.setup.saved_title = "Saved Take 1";
             a.status = a.setup.saved_summary = "0:12 · microphone";
             a.setup.saved_take = setup::SavedTake{v.dir / "Take 1", v.clock->wall()};
         },
         "Recording saved"},
        {"a take without the microphone",
         [&](VirodadaApp& a, Views&) { a.mic_unavailable = "the chosen microphone is not connected."; }, without},
        {"a cancelled take", [](VirodadaApp& a, Views&) { a.headline = std::string(kCancelledBeforeRecording); },
         std::string(kCancelledBeforeRecording)},
        // Its caption and Cancel stand beside the shutter.
        {"a take being prepared", [](VirodadaApp& a, Views&) { a.phase = phase::preparing; }, "Cancel", false},
        {"a saved take that dropped frames",
         [](VirodadaApp& a, Views& v) {
             a.headline = a.setup.saved_title = "Saved Take 1";
             a.status = a.setup.saved_summary = "0:12 · microphone · 682 dropped";
             a.setup.saved_take =
                 setup::SavedTake{v.dir / "Take 1", v.clock->wall(), library::dropped_words(682)};
             // And the notice of a desktop without tray icons.
             a.config.menu_bar = true;
             v.platform->tray_host = false;
         },
         "682 frames dropped (encoder behind)"},
    };
    const std::vector<std::string> controls = {"Record", "Screen", "Camera only", "Camera", "Computer audio"};
    for (float height : {780.0f, 360.0f}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} in a window {} high", c.what, height));
            Views v;
            ImGui::SetCurrentContext(v.root->context());
            ImGui::GetIO().DisplaySize = ImVec2(380, height);
            auto places = [&] {
                std::vector<std::pair<float, float>> out;
                for (const auto& label : controls) {
                    const trace::Entry* e = v.panel_find(label);
                    if (!e) return std::vector<std::pair<float, float>>{};
                    out.emplace_back(e->min.x, e->min.y);
                }
                out.emplace_back(shutter(v).min.x, shutter(v).min.y);
                return out;
            };
            v.panel_frame();
            v.panel_frame();
            const auto still = places();
            ASSERT_EQ(still.size(), controls.size() + 1);
            c.set(*v.app, v);
            v.panel_frame();
            v.panel_frame();
            EXPECT_EQ(places(), still) << "a control moved when the notice came";
            const trace::Entry* notice = v.panel_find(c.shown);
            ASSERT_NE(notice, nullptr);
            EXPECT_LE(notice->max.y, height) << "inside the window";
            if (height > 700 && c.below_the_cards) {
                EXPECT_GT(notice->min.y, v.panel_find("Computer audio")->max.y) << "below the cards";
            }
            if (height < 700 && v.app->config.menu_bar) {
                const trace::Entry* tray = v.panel_find(
                    "This desktop shows no tray icons: closing this window quits Virodada.");
                ASSERT_NE(tray, nullptr);
                EXPECT_LE(tray->max.y, height - 20 + 0.5f) << "the tray notice's last line is cut";
            }
            // Gone again: nothing moves either.
            v.app->phase = phase::idle;
            v.app->config.menu_bar = false;
            v.platform->tray_host = true;
            v.app->headline.clear();
            v.app->status.clear();
            v.app->mic_unavailable.clear();
            v.app->setup.saved_take.reset();
            v.panel_frame();
            v.panel_frame();
            EXPECT_EQ(v.panel_find(c.shown), nullptr);
            EXPECT_EQ(places(), still) << "a control moved when the notice went";
        }
    }
}

TEST(CaptureCard, SourcesAndTheirFallbacks) {
    Views v;
    v.app->selected_display = 1;
    v.panel_frame();
    EXPECT_NE(v.panel_find("Display 64 · 1280×1024"), nullptr);
    ASSERT_NE(v.panel_find("Computer audio"), nullptr);
    EXPECT_NE(v.panel_find("Off"), nullptr) << "the camera drop-down without a camera";

    v.app->selected_display = 7;
    v.panel_frame();
    EXPECT_NE(v.panel_find("?"), nullptr);

    v.app->displays.clear();
    v.panel_frame();
    EXPECT_NE(v.panel_find("No display yet"), nullptr);

    // Camera only: no display field, no computer audio.
    v.app->config.camera_only = true;
    v.panel_frame();
    EXPECT_EQ(v.panel_find("Display"), nullptr);
    EXPECT_EQ(v.panel_find("Computer audio"), nullptr);
    EXPECT_NE(v.panel_find("Choose a camera"), nullptr);
}

TEST(CaptureCard, SwitchingToCameraOnlyIsRememberedAtOnce) {
    Views v;
    v.panel_frame();
    const auto* camera_only = v.panel_find("Camera only");
    ASSERT_NE(camera_only, nullptr);
    EXPECT_FALSE(camera_only->selected);
    v.click_panel(*camera_only);
    EXPECT_TRUE(v.app->config.camera_only);
    auto on_disk = config::Config::load_at(v.dir / "config.toml");
    ASSERT_TRUE(on_disk);
    EXPECT_TRUE(on_disk->camera_only);
}

// A camera chosen in the panel is kept with the name it had, so a later run
// that does not see it names it by that name, not its id.
TEST(CaptureCard, AChosenCameraIsKeptWithItsName) {
    vd_test::ScopedEnv test_camera(testcam::kEnableVariable, "1");
    Views v;
    v.panel_frame();
    const auto* closed = v.panel_find("Off");
    ASSERT_NE(closed, nullptr);
    v.click_panel(*closed);
    v.panel_frame();
    const auto* camera = v.panel_find(testcam::kName);
    ASSERT_NE(camera, nullptr);
    v.click_panel(*camera);
    EXPECT_EQ(v.app->config.camera_id, std::string(testcam::kId));
    EXPECT_EQ(v.app->config.camera_name, std::string(testcam::kName));
    v.app->save_config();
    auto on_disk = config::Config::load_at(v.dir / "config.toml");
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->camera_name, std::string(testcam::kName));
}

// The scroll area of the tab that is shown.
ImGuiWindow* scroll_window(Views& v, std::string_view id) {
    for (ImGuiWindow* w : v.root->context()->Windows)
        if (std::string_view(w->Name).find(id) != std::string_view::npos && w->Active) return w;
    return nullptr;
}

TEST(Tabs, EachKeepsItsOwnScrollPosition) {
    Views v;
    ImGui::SetCurrentContext(v.root->context());
    ImGui::GetIO().DisplaySize = ImVec2(380, 360);  // too short for the Record tab
    v.panel_frame();
    v.panel_frame();
    ImGuiWindow* record = scroll_window(v, "record-setup");
    ASSERT_NE(record, nullptr);
    ASSERT_GT(record->ScrollMax.y, 20) << "the Record tab's body scrolls";
    ImGui::SetScrollY(record, 20);
    v.panel_frame();
    EXPECT_EQ(record->Scroll.y, 20);

    v.click_panel(*v.panel_find("Recordings"));
    EXPECT_EQ(v.app->setup.tab, 1);
    ImGuiWindow* library = scroll_window(v, "recordings-library");
    ASSERT_NE(library, nullptr);
    EXPECT_NE(library, record);
    EXPECT_EQ(library->Scroll.y, 0);

    v.click_panel(*v.panel_find("Record"));
    EXPECT_EQ(v.app->setup.tab, 0);
    EXPECT_EQ(scroll_window(v, "record-setup"), record);
    EXPECT_EQ(record->Scroll.y, 20);
}

// The transcript card belongs to the selected recording: a view of another
// recording (a job that finished after the selection moved on) is not
// shown, and the same recording written another way is matched by its key.
TEST(Panel, TheTranscriptCardIsShownOnlyForTheSelectedRecordingsKey) {
    Views v;
    v.app->setup.tab = 1;
    const fs::path folder = v.dir / "out" / "Talk";
    fs::create_directories(folder);
    const fs::path video = folder / "talk.mp4";
    vd_test::write_file(video, "video");
    v.app->remember_last_file(video);

    auto card_shown = [&] {
        for (const auto& e : v.panel())
            if (e.label == "Transcript \u00b7 Preparing") return true;
        return false;
    };
    struct Case {
        const char* what;
        fs::path view_of;
        bool shown;
    } cases[] = {
        {"the selected recording", video, true},
        {"the same file through its folder's parent", folder / ".." / "Talk" / "talk.mp4", true},
        {"another recording", v.dir / "out" / "Other" / "other.mp4", false},
    };
    for (const auto& c : cases) {
        v.app->last_transcript = services::TranscriptView{
            .job_id = "job", .path = c.view_of, .key = recording_path::key(c.view_of)};
        v.panel_frame();
        EXPECT_EQ(card_shown(), c.shown) << c.what;
    }
    v.app->last_transcript.reset();
    v.panel_frame();
    EXPECT_FALSE(card_shown()) << "no view";
}

}  // namespace
}  // namespace virodada::app
