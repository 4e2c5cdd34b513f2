// Take start: the user's choices turned into one `Start` for the session
// worker. Whatever the press leads to, background title work, a title model
// installation and a microphone test give way first; the refusals follow.

#include <fmt/format.h>

#include "app/app.hpp"

namespace virodada::app {

namespace {

constexpr std::string_view kAvatarUnavailable = "Avatar unavailable. ";
constexpr std::string_view kSwitchToCamera = "Switch to Camera mode to record.";
constexpr std::string_view kChooseCamera = "Choose an available camera to record.";
constexpr std::string_view kNoCamera = "No camera found. Choose a camera or turn Camera off.";

// The capture-area guide that a start opened is withdrawn again on every
// way out that does not start the take; one the user had open before
// stays as it was.
struct GuideHold {
    explicit GuideHold(VirodadaApp& a) : app(a) {
        if (app.crop_editor) was_locked = app.crop_editor->locked;
    }
    ~GuideHold() {
        if (started) return;
        if (!was_locked) {
            app.crop_editor.reset();
        } else if (app.crop_editor) {
            app.crop_editor->locked = *was_locked;
        }
    }
    GuideHold(const GuideHold&) = delete;
    GuideHold& operator=(const GuideHold&) = delete;

    VirodadaApp& app;
    std::optional<bool> was_locked;  // none: no guide was open before the start
    bool started = false;
};

}  // namespace

bool avatar_mode(const config::Config& c) {
    return !c.camera_only && c.features.live_avatar && c.presentation == bubble::avatar::PresentationMode::Avatar;
}

void VirodadaApp::start() {
    // A ~1 GB model download or a test of the microphone must not compete
    // with a take, and a second press while one starts still ends them.
    naming.stop();
    title_setup.cancel->store(true);
    mic_test.reset();
    if (quitting || phase != phase::idle || library.rename_pending) return;

    const bool avatar = avatar_mode(config);
    auto refuse = [&](std::string head, std::string line) {
        headline = std::move(head);
        status = std::move(line);
        show_panel();
    };
    if (auto reason = bubble::avatar::rows::avatar_take_block(avatar, avatar_assets, config.avatar_asset_id)) {
        refuse(std::string(kAvatarUnavailable) + *reason, std::string(kSwitchToCamera));
        return;
    }
    const auto camera = selected_camera();
    if (config.camera_only && !camera) {
        refuse(std::string(kChooseCamera), status);
        return;
    }
    const bool bubble_camera = !config.camera_only && config.bubble && !avatar;

    auto take = std::make_unique<session::Start>();
    if (config.camera_only) {
        drop_preview_feed();
        session::CameraOnly only{.camera_id = camera->id};
        camera_monitor = CameraMonitor{only.preview};
        take->camera_only = std::move(only);
    }

    bool local = true;
    if (!config.camera_only && selected_display < displays.size()) {
        const auto& entry = displays[selected_display];
        config.last_display = entry.id;
        if (crop_editor && crop_editor->display == entry.id) config.crop = crop_editor->framing.crop;
        take->display_key = entry.id;
        take->remote = discovery.remote_target_for_id(entry.id);
        if (!take->remote) {
            take->display = entry.id;
        } else {
            local = false;
            size_t i = 0;
            for (; i < local_displays.size() && !local_displays[i].primary; ++i) {
            }
            if (i < local_displays.size()) {
                take->display = local_displays[i].id;
            } else if (!local_displays.empty()) {
                take->display = local_displays.front().id;
            }
        }
    }

    save_config();

    camera_row_note.clear();
    mic_unavailable.clear();
    system_audio_unavailable.clear();
    stream_outcome.clear();
    setup.camera_error.reset();
    setup.saved_take.reset();
    setup.offer_without_camera = false;
    setup.tab = 0;

    // Every refusal is decided before a window of the take is shown: a
    // guide opened for a take that does not start would cover the panel
    // that says why.
    if (bubble_camera && !camera) {
        if (auto gone = gone_camera()) {
            refuse(fmt::format("Camera {} is not connected. Connect it, or record without the camera.", *gone), status);
            setup.offer_without_camera = true;
        } else {
            refuse(std::string(kNoCamera), status);
        }
        return;
    }

    GuideHold guide{*this};
    if (config.camera_only || config.frame == virodada::frame::Frame::Native || !local) {
        crop_editor.reset();
    } else {
        if (!crop_editor) edit_crop();
        if (crop_editor) crop_editor->locked = true;
    }
    stream_page.commit_key();

    std::optional<std::string> provider;
    if (avatar && config.avatar_asset_id) {
        for (const auto& row : avatar_assets) {
            if (row.id == *config.avatar_asset_id && !row.block_reason) provider = row.provider;
        }
    }

    if (!config.camera_only && (config.features.persona || config.bubble)) {
        bubble_slot = persona::capture::BubbleSlot{};
    } else {
        bubble_slot.reset();
    }

    camera_ready.reset();
    if (bubble_camera && services::CameraFeed::available()) {
        if (camera_feed) camera_feed->show_original = false;
        effects_hold = {};
        // A feed opened with other effects (changed during a take, or by a
        // preview) would record the bubble without the user's choice.
        if (!camera_feed || feed_camera_id != camera->id || camera_feed->effects() != config.camera_effects) {
            camera_feed.reset();
            camera_feed = services::CameraFeed::start(camera->id, config.camera_effects,
                                                      bubble::avatar::PresentationMode::Camera);
            feed_camera_id = camera->id;
        }
        camera_ready = session::CameraReady::make();
    }

    committed_displays = local_displays;
    remember_committed_display(selected_display);

    take->out_dir = config.out_dir;
    take->mic_id = config.mic_id;
    take->avatar_asset_id = config.avatar_asset_id;
    take->avatar_provider = provider;
    take->calibration_id = config.calibration_id;
    if (config.stream.enabled) take->stream = config.stream;
    take->framing = config.framing();
    take->camera_ready = camera_ready;
    // The take's first picture is the desktop: it starts once the panel
    // with the countdown is off the screen and the desktop has drawn its
    // place again (a compositing manager shows its last picture until then).
    screen_clear.reset();
    if (!config.camera_only && local) {
        screen_clear = std::make_shared<std::atomic<bool>>(false);
        take->leaving_window = platform().root_window_id();
    }
    take->screen_clear = screen_clear;
    take->bubble = bubble_slot;
    take->audio_effects = config.audio_effects;
    take->mic = config.mic;
    take->system_audio = config.camera_only ? false : config.system_audio;
    take->avatar = avatar;
    take->persona = config.camera_only ? false : config.features.persona;
    if (session_ended || !session.commands.send(session::cmd::Start{std::move(take)})) {
        // The worker is gone: nothing would ever answer this take.
        session_ended = true;
        take_end_steps();
        after_take();
        headline = std::string(kWorkerStopped);
        status.clear();
        return;
    }

    guide.started = true;
    phase = phase::preparing;
    // What the library said of an earlier action is stale once a take begins.
    library.notice.clear();
    close_settings();
    headline = config.camera_only ? std::string(session::kPhaseCamera) : std::string(session::kPhaseGrant);
}

void VirodadaApp::drop_preview_feed() {
    if (phase != phase::idle) return;
    if (camera_feed) camera_feed->show_original = false;
    effects_hold = {};
    camera_feed.reset();
    feed_camera_id.reset();
}

void VirodadaApp::handle_hotkey(hotkeys::Action action) {
    using hotkeys::Action;
    switch (action) {
    case Action::Record:
        start();
        break;
    case Action::Stop:
        send(session::cmd::Stop{});
        break;
    case Action::Pause:
        if (phase == phase::paused) send(session::cmd::Resume{});
        if (phase == phase::recording) send(session::cmd::Pause{});
        break;
    case Action::DisplayPrev:
        cycle_display(-1);
        break;
    case Action::DisplayNext:
        cycle_display(+1);
        break;
    }
}

}  // namespace virodada::app
