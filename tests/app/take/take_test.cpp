// Take start over a fake session worker: what `Start` carries, what a
// refused start still ends and what it leaves as it was, a title model
// download that gives way to the take, a worker that cannot take the
// command, and the shortcuts.

#include <gtest/gtest.h>

#include "naming/setup.hpp"
#include "testing/app_fakes.hpp"
#include "testing/https_server.hpp"
#include "testing/wait.hpp"
#include "transcript/identity/identity.hpp"

namespace {

using namespace virodada;
using app::phase::idle;
using vd_test::FakeApp;

session::Start* start_of(std::vector<session::Cmd>& cmds) {
    for (auto& c : cmds) {
        if (auto* s = std::get_if<session::cmd::Start>(&c)) return s->start.get();
    }
    return nullptr;
}

TEST(TakeStart, SendsOneStartFromTheSettingsAndPreparesTheTake) {
    auto config = FakeApp::base_config();
    config.mic = false;
    config.system_audio = true;
    config.mic_id = "vd_mic";
    FakeApp f(config);
    f.app->selected_display = 1;
    f.app->mic_test = ::virodada::mic_test::Test::start(std::string("no_such_microphone"), {});
    f.app->settings_open = true;

    f.app->start();

    auto cmds = f.worker.drain();
    ASSERT_EQ(cmds.size(), 1u);
    auto* start = start_of(cmds);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->out_dir, f.dir.path() / "out");
    EXPECT_EQ(start->display, "2");
    EXPECT_EQ(start->display_key, "2");
    EXPECT_FALSE(start->remote);
    EXPECT_FALSE(start->mic);
    EXPECT_TRUE(start->system_audio);
    EXPECT_EQ(start->mic_id, "vd_mic");
    EXPECT_FALSE(start->camera_only);
    EXPECT_FALSE(start->camera_ready);
    EXPECT_EQ(f.app->phase, app::phase::preparing);
    EXPECT_EQ(f.app->headline, session::kPhaseGrant);
    EXPECT_FALSE(f.app->settings_open);
    EXPECT_FALSE(f.app->mic_test);
    EXPECT_TRUE(f.app->naming.stop_requested());
    EXPECT_TRUE(f.app->title_setup.cancel->load()) << "a title model installation gives way to the take";
    // The chosen display was saved before the take started.
    EXPECT_EQ(f.saved().last_display, "2");
    ASSERT_EQ(f.app->committed_displays.size(), 2u);

    // A second press while preparing starts nothing.
    f.app->start();
    EXPECT_TRUE(f.worker.drain().empty());
}

TEST(TakeStart, CameraOnlyTakeCarriesTheCameraAndNoSystemAudio) {
    auto config = FakeApp::base_config();
    config.camera_only = true;
    config.system_audio = true;
    config.camera_id = "v4l2:cam-b";
    FakeApp f(config);
    f.app->cameras = {{"v4l2:cam-a", "A", {}}, {"v4l2:cam-b", "B", {}}};

    f.app->start();

    auto cmds = f.worker.drain();
    auto* start = start_of(cmds);
    ASSERT_NE(start, nullptr);
    ASSERT_TRUE(start->camera_only);
    EXPECT_EQ(start->camera_only->camera_id, "v4l2:cam-b");
    EXPECT_FALSE(start->display);
    EXPECT_FALSE(start->system_audio);
    ASSERT_TRUE(f.app->camera_monitor);
    EXPECT_EQ(f.app->camera_monitor->frames, start->camera_only->preview);
    EXPECT_EQ(f.app->headline, session::kPhaseCamera);
}

// A refused start sends nothing, yet title work, a title model setup and a
// microphone test have already given way. Refusals before the display choice
// leave the settings as they were; the missing bubble camera is found after
// the choices were saved.
TEST(TakeStart, ARefusedStartStillEndsTitleWorkAndTheMicrophoneTest) {
    struct Case {
        const char* name;
        std::function<void(FakeApp&)> arrange;
        std::string headline;
        bool settings_saved;
    };
    const std::vector<Case> cases = {
        {"quitting", [](FakeApp& f) { f.app->quitting = true; }, "", false},
        {"take running", [](FakeApp& f) { f.app->phase = app::phase::recording; }, "", false},
        {"rename pending", [](FakeApp& f) { f.app->library.rename_pending = "/x/rec.mp4"; }, "", false},
        {"camera-only without its camera",
         [](FakeApp& f) {
             f.app->config.camera_only = true;
             f.app->config.camera_id = "v4l2:gone";
             f.app->cameras = {{"v4l2:other", "Other", {}}};
         },
         "Choose an available camera to record.", false},
        {"avatar not installed",
         [](FakeApp& f) {
             f.app->config.features.live_avatar = true;
             f.app->config.presentation = bubble::avatar::PresentationMode::Avatar;
             f.app->config.avatar_asset_id = "fox";
         },
         "Avatar unavailable. Selected asset fox is not installed.", false},
        {"bubble without any camera", [](FakeApp& f) { f.app->config.bubble = true; },
         "No camera found. Choose a camera or turn Camera off.", true},
        {"bubble with its camera unplugged",
         [](FakeApp& f) {
             f.app->config.bubble = true;
             f.app->config.camera_id = "v4l2:usb-Desk_Cam-video-index0";
         },
         "Camera usb-Desk_Cam-video-index0 is not connected. Connect it, or record without the camera.", true},
        {"bubble with its camera unplugged, named when it was chosen",
         [](FakeApp& f) {
             f.app->config.bubble = true;
             f.app->config.camera_id = "v4l2:usb-Desk_Cam-video-index0";
             f.app->config.camera_name = "Desk Cam HD";
         },
         "Camera Desk Cam HD is not connected. Connect it, or record without the camera.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApp f;
        f.app->selected_display = 1;
        f.app->mic_test = ::virodada::mic_test::Test::start(std::string("no_such_microphone"), {});
        c.arrange(f);
        const uint8_t phase_before = f.app->phase;

        f.app->start();

        EXPECT_TRUE(f.worker.drain().empty());
        EXPECT_TRUE(f.app->naming.stop_requested());
        EXPECT_TRUE(f.app->title_setup.cancel->load());
        EXPECT_FALSE(f.app->mic_test);
        EXPECT_EQ(f.app->phase, phase_before);
        EXPECT_EQ(f.app->headline, c.headline);
        EXPECT_FALSE(f.app->camera_ready);
        EXPECT_EQ(std::filesystem::exists(f.config_path()), c.settings_saved);
        if (c.settings_saved) {
            EXPECT_EQ(f.saved().last_display, "2");
        } else {
            EXPECT_FALSE(f.app->config.last_display);
        }
    }
}

// A chosen camera that is unplugged is shown as not connected, by the name
// it had while it was there, and Record offers to go on without it: that
// take records with the bubble off and the camera still chosen. The framed
// take's capture-area guide shows only for the take that starts; one the
// user had open for editing stays open through a refusal.
TEST(TakeStart, AnUnpluggedCameraIsShownAsGoneAndTheTakeCanGoOnWithoutIt) {
    FakeApp f;
    f.app->selected_display = 1;
    f.app->config.frame = frame::Frame::Portrait;
    f.app->config.bubble = true;
    f.app->config.camera_id = "v4l2:usb-Desk_Cam-video-index0";
    f.app->set_cameras({{"v4l2:usb-Desk_Cam-video-index0", "Desk Cam", {}}});
    EXPECT_EQ(f.app->camera_label(), "Desk Cam");
    f.app->set_cameras({});
    EXPECT_EQ(f.app->camera_label(), "Desk Cam is not connected");

    f.app->start();
    EXPECT_TRUE(f.worker.drain().empty());
    EXPECT_EQ(f.app->headline, "Camera Desk Cam is not connected. Connect it, or record without the camera.");
    EXPECT_TRUE(f.app->setup.offer_without_camera);
    EXPECT_FALSE(f.app->crop_editor) << "a guide was left open for a refused take";

    f.app->edit_crop();
    ASSERT_TRUE(f.app->crop_editor);
    f.app->start();
    EXPECT_TRUE(f.worker.drain().empty());
    ASSERT_TRUE(f.app->crop_editor) << "the guide the user was editing was closed";
    EXPECT_FALSE(f.app->crop_editor->locked);
    f.app->crop_editor.reset();

    // Going on without it, as the panel's button does.
    f.app->config.bubble = false;
    f.app->start();
    auto sent = f.worker.drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(f.app->setup.offer_without_camera);
    ASSERT_TRUE(f.app->crop_editor);
    EXPECT_TRUE(f.app->crop_editor->locked);
    EXPECT_EQ(f.saved().camera_id, "v4l2:usb-Desk_Cam-video-index0");
    EXPECT_FALSE(f.saved().bubble);
}

// A title model download from a local server that stalls after its first
// megabyte, as a slow ~1 GB download would: pressing Record ends it, whether
// the take starts or is refused.
TEST(TakeStart, ARunningTitleModelDownloadEndsWhenRecordIsPressed) {
    const std::string model(2 * naming::model::kChunk + 3, 'm');
    vd_test::HttpsServer server;
    server.route("/model", {.status = 200, .body = model, .stall_after = naming::model::kChunk});
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused start" : "start");
        FakeApp f;
        naming::inference::Where where;
        where.store = f.dir.path() / "title-model";
        where.pinned.size = model.size();
        where.pinned.sha256 = transcript::identity::sha256_hex(model);
        where.pinned.space = 1;
        where.pinned.license = "Licence of the test model";
        where.pinned.url = server.base() + "/model";
        where.pinned.ca_file = vd_test::TestCert::get().cert.string();
        where.pinned.ollama = "http://127.0.0.1:1";
        f.app->title_setup.setup = std::make_unique<naming::setup::Setup>(where);
        f.app->title_setup.cancel = f.app->title_setup.setup->cancel_flag();
        auto& setup = *f.app->title_setup.setup;
        setup.start({naming::setup::Request::Kind::Install, std::nullopt}, [] {});
        ASSERT_TRUE(vd_test::wait_until([&] { return setup.snapshot().fraction.has_value() || !setup.running(); }))
            << "the download never began";
        ASSERT_TRUE(setup.running()) << setup.snapshot().text;
        if (refused) f.app->phase = app::phase::recording;

        f.app->start();

        ASSERT_TRUE(vd_test::wait_until([&] { return !setup.running(); }, std::chrono::seconds(20)))
            << "the download went on past the take's start";
        EXPECT_TRUE(setup.snapshot().failed);
        EXPECT_EQ(setup.snapshot().text, "Model setup cancelled");
        EXPECT_FALSE(setup.snapshot().installed);
        EXPECT_FALSE(f.app->title_setup.installing()) << "quitting would not wait for it";
        EXPECT_EQ(f.worker.drain().size(), refused ? 0u : 1u);
    }
}

TEST(TakeStart, AWorkerThatCannotTakeStartLeavesTheInterfaceIdleWithTheReason) {
    FakeApp f;
    f.worker.commands = {};  // the worker has gone

    f.app->start();

    EXPECT_EQ(f.app->phase, idle);
    EXPECT_EQ(f.app->headline, app::kWorkerStopped);
    EXPECT_TRUE(f.app->committed_displays.empty());
    EXPECT_TRUE(f.app->session_ended);
    // Later presses say the same instead of hanging in "preparing".
    f.app->headline.clear();
    f.app->start();
    EXPECT_EQ(f.app->phase, idle);
    EXPECT_EQ(f.app->headline, app::kWorkerStopped);
}

TEST(TakeStart, ShortcutsActByPhase) {
    FakeApp f;
    f.app->handle_hotkey(hotkeys::Action::Pause);  // idle: nothing
    EXPECT_TRUE(f.worker.drain().empty());

    f.app->phase = app::phase::recording;
    f.app->handle_hotkey(hotkeys::Action::Pause);
    f.app->phase = app::phase::paused;
    f.app->handle_hotkey(hotkeys::Action::Pause);
    f.app->handle_hotkey(hotkeys::Action::Stop);
    auto cmds = f.worker.drain();
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<session::cmd::Pause>(cmds[0]));
    EXPECT_TRUE(std::holds_alternative<session::cmd::Resume>(cmds[1]));
    EXPECT_TRUE(std::holds_alternative<session::cmd::Stop>(cmds[2]));

    f.app->phase = idle;
    f.app->handle_hotkey(hotkeys::Action::Record);
    cmds = f.worker.drain();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<session::cmd::Start>(cmds[0]));
}

TEST(SourceChoice, CameraFollowsTheSettings) {
    struct Case {
        bool bubble, camera_only;
        std::optional<std::string> id;
        std::optional<std::string> want;
        std::string label;
    };
    const std::vector<Case> cases = {
        {false, false, "v4l2:b", std::nullopt, "Off"},
        {true, false, "v4l2:b", "v4l2:b", "B"},
        {true, false, "v4l2:gone", "v4l2:a", "A"},  // falls back to the first
        {false, true, "v4l2:gone", std::nullopt, "Choose a camera"},
        {true, false, std::nullopt, "v4l2:a", "A"},
    };
    for (const auto& c : cases) {
        FakeApp f;
        f.app->cameras = {{"v4l2:a", "A", {}}, {"v4l2:b", "B", {}}};
        f.app->config.bubble = c.bubble;
        f.app->config.camera_only = c.camera_only;
        f.app->config.camera_id = c.id;
        auto got = f.app->selected_camera();
        EXPECT_EQ(got ? std::optional(got->id) : std::nullopt, c.want);
        EXPECT_EQ(f.app->camera_label(), c.label);
    }
}

TEST(SourceChoice, SelectionIsKeptByIdAcrossRebuilds) {
    FakeApp f;
    f.app->selected_display = 1;
    // Between takes: the chosen display gone, the primary one is chosen.
    f.app->local_displays = {vd_test::display("3", 0, false), vd_test::display("1", 1280, true)};
    f.app->rebuild_displays(std::nullopt);
    EXPECT_EQ(f.app->displays[f.app->selected_display].id, "1");

    // During a take the recorded display stays listed and chosen, whatever
    // is preferred.
    f.app->selected_display = 0;
    f.app->phase = app::phase::recording;
    f.app->local_displays = {vd_test::display("1", 0, true)};
    f.app->rebuild_displays("1");
    ASSERT_EQ(f.app->displays.size(), 2u);
    EXPECT_EQ(f.app->displays[f.app->selected_display].id, "3");

    // An empty list leaves the index at 0.
    f.app->phase = idle;
    f.app->local_displays.clear();
    f.app->rebuild_displays("9");
    EXPECT_TRUE(f.app->displays.empty());
    EXPECT_EQ(f.app->selected_display, 0u);

    f.app->committed_displays.clear();
    f.app->local_displays = {vd_test::display("1", 0, true)};
    f.app->rebuild_displays(std::nullopt);
    f.app->remember_committed_display(0);
    f.app->remember_committed_display(0);
    f.app->remember_committed_display(7);
    EXPECT_EQ(f.app->committed_displays.size(), 1u);
}

TEST(SourceChoice, CreatorChoosesTheRememberedDisplayElseThePrimary) {
    auto config = FakeApp::base_config();
    config.last_display = "2";
    EXPECT_EQ(FakeApp(config).app->selected_display, 1u);
    config.last_display = "nope";
    EXPECT_EQ(FakeApp(config, {vd_test::display("5", 0, false), vd_test::display("6", 0, true)}).app->selected_display,
              1u);
    EXPECT_EQ(FakeApp(config, {}).app->selected_display, 0u);
    config.hud_x = 10;
    EXPECT_FALSE(FakeApp(config).app->hud_position);
    config.hud_y = 20;
    EXPECT_TRUE(FakeApp(config).app->hud_position);
}

}  // namespace

namespace effects_in_takes {

using namespace virodada;
using vd_test::FakeApp;

// The recorded bubble shows what the user chose on the Quality page: blur
// on, or every effect off. A feed left open with other effects (a preview
// of earlier settings) is replaced rather than recorded.
TEST(TakeStart, TheBubbleFeedOpensWithTheUsersCameraEffects) {
    const std::vector<effects::CameraEffects> cases = {
        {.auto_frame = true, .auto_light = true, .detail = true, .background_blur = true},
        {.auto_frame = false, .auto_light = false, .detail = false, .background_blur = false},
    };
    for (const auto& chosen : cases) {
        for (const bool stale_feed_open : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "blur " << chosen.background_blur << ", stale feed " << stale_feed_open);
            auto config = FakeApp::base_config();
            config.bubble = true;
            config.camera_only = false;
            config.camera_id = "test:camera";
            config.camera_effects = chosen;
            FakeApp f(config);
            f.app->cameras = {{"test:camera", "Test camera", {}}};
            if (stale_feed_open) {
                f.app->camera_feed = app::services::CameraFeed::start("test:camera", effects::CameraEffects{},
                                                                      bubble::avatar::PresentationMode::Camera);
                f.app->feed_camera_id = "test:camera";
            }

            f.app->start();

            ASSERT_TRUE(f.app->camera_feed);
            EXPECT_EQ(f.app->camera_feed->effects(), chosen);
            EXPECT_EQ(f.app->feed_camera_id, "test:camera");
            EXPECT_TRUE(f.app->camera_ready);
            f.app->camera_feed.reset();
        }
    }
    // The camera's threads are joined in the background.
    EXPECT_TRUE(vd_test::wait_until(
        [] { return bubble::cleanup::CleanupTasks::default_registry().is_drained(); }, std::chrono::seconds(20)));
}

}  // namespace effects_in_takes
