// The Quality page: screen resolution, microphone effects with their test,
// camera effects with the live preview and its press-and-hold original.

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include "app/settings/settings.hpp"
#include "app/setup/controls.hpp"
#include "ui/trace.hpp"

namespace virodada::app {

namespace effects {

// Must be called right after the button is drawn, because the deactivation test asks about the
// last item. Without a button only the focus and the pointer state are filled in.
OriginalPointer OriginalPointer::from_frame(ImGuiContext& ctx, const ui::Response* button) {
    OriginalPointer p;
    p.focused = ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows);
    p.primary_down = ctx.IO.MouseDown[0];
    if (button) {
        // True only in the frame where the press begins on the button, so a pointer pressed
        // elsewhere and dragged onto it does not start a hold.
        p.pressed = button->active && ImGui::IsMouseClicked(0);
        p.clicked = button->clicked;
        // A button that stops being the active item while the pointer
        // button is still down had the focus taken from it.
        p.lost_focus = ImGui::IsItemDeactivated() && ctx.IO.MouseDown[0];
    }
    return p;
}

// Turns press, hold and release into two results: show the original while held, or count a click.
// `started` is set while a hold runs. `released` marks a hold that was broken while the pointer
// button was still down, and it blocks a new hold until that button goes up.
HoldStep apply_original_hold(services::HoldState& hold, const OriginalPointer& pointer, Instant now) {
    HoldStep out;
    if (pointer.focused && !pointer.lost_focus) {
        if (pointer.primary_down) {
            if (!hold.started && !hold.released && pointer.pressed) hold.started = now;
            out.show_original = hold.started.has_value();
        } else if (hold.started) {
            // A press shorter than the limit is a click; a longer one was only a look at the
            // original and changes no setting.
            const auto held = std::max(now - *hold.started, Duration::zero());
            out.click = pointer.clicked && held < kClickLimit;
            hold.started.reset();
        } else if (hold.released) {
            // The pointer release that follows a broken hold is used up here, so it does not count
            // as a click.
            hold.released = false;
        } else {
            // A click for which no hold was recorded still counts.
            out.click = pointer.clicked;
        }
        return out;
    }
    // Losing the focus ends the hold at once. If the pointer button is already up, the mark set
    // here is cleared again by the next check in the same call.
    if (hold.started) {
        hold.started.reset();
        hold.released = true;
    }
    if (hold.released && !pointer.primary_down) hold.released = false;
    return out;
}

}  // namespace effects

namespace settings {

namespace {

struct ResolutionChoice {
    frame::CaptureResolution value;
    const char* name;
    const char* hint;
};
// The order is the order of the buttons, and the first hint is the fallback when no entry matches
// the setting.
constexpr ResolutionChoice kResolutions[] = {
    {frame::CaptureResolution::Auto, "Auto",
     "Uses the display size for full-screen takes and 1080p for framed takes."},
    {frame::CaptureResolution::FullHd, "Up to 1080p", "Fits your capture within Full HD for smaller files."},
    {frame::CaptureResolution::UltraHd, "Up to 4K",
     "Keeps more detail in small text on high-resolution displays. Files can be larger."},
};

// The settings the page saves as one group.
struct Snapshot {
    frame::CaptureResolution resolution;
    ::virodada::effects::AudioEffects audio;
    ::virodada::effects::CameraEffects camera;
    // Compares every field. `show_quality` saves only when this finds a difference, so a new
    // setting on the page has to be added to this struct or changing it alone would not be saved.
    bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(const config::Config& c) { return {c.capture_resolution, c.audio_effects, c.camera_effects}; }

bool toggle_row(std::string_view label, bool& value) {
    return ui::setting_row(label, [&] { return ui::toggle(value); }).clicked;
}

// The controls write straight into the settings and save nothing; `show_quality` compares
// afterwards. The test is drawn after the switches, so it already sees an effect changed in this
// frame and drops a result that no longer fits.
void microphone_card(VirodadaApp& app) {
    auto& a = app.config.audio_effects;
    ui::settings::card([&] {
        ui::settings::section("Microphone", "Sound clear and natural.");
        toggle_row("Reduce background noise", a.noise_reduction);
        toggle_row("Voice isolation", a.voice_isolation);
        toggle_row("Automatic level", a.auto_level);
        toggle_row("Normalize volume", a.loudness);
        if (ui::quiet_button("Original audio").clicked) a = {false, false, false, false};
        show_mic_test(app);
    });
}

void original_camera(VirodadaApp& app) {
    const ui::Response r = ui::quiet_button("Original camera");
    const auto pointer = effects::OriginalPointer::from_frame(*ImGui::GetCurrentContext(), &r);
    const auto step = effects::apply_original_hold(app.effects_hold, pointer, app.clock().now());
    // Assigned on every frame, not only while held, so letting go brings the effects back.
    if (app.camera_feed) app.camera_feed->show_original = step.show_original;
    // A click, unlike a hold, switches all four effects off in the settings themselves.
    if (step.click) app.config.camera_effects = {false, false, false, false};
}

void camera_card(VirodadaApp& app) {
    auto& e = app.config.camera_effects;
    ui::settings::card([&] {
        ui::settings::section("Camera", "Frame and fine-tune your picture.");
        toggle_row("Keep me framed", e.auto_frame);
        toggle_row("Blur background", e.background_blur);
        app.show_zoom();
        toggle_row("Auto lighting", e.auto_light);
        toggle_row("Detail enhancement", e.detail);
        if (VirodadaApp::has_persona_views()) app.show_presentation_rows();
        // Without camera processing there is no picture to hold or preview.
        if (!services::CameraFeed::available()) return;
        original_camera(app);
        // The feed is opened by `follow_camera_feed` after the cards are drawn, so a newly chosen
        // camera has no preview until a later frame.
        if (app.config.bubble && app.selected_camera()) {
            ui::add_space(6);
            if (app.camera_feed) app.camera_feed->show_inline(96);
        }
    });
}

// Brings the live feed in line with the settings as they stand after this frame's controls.
// `before` shows whether the camera effects changed.
void follow_camera_feed(VirodadaApp& app, const Snapshot& before) {
    const auto& c = app.config;
    // A feed takes its effects when it starts, so a change closes it and the code below opens it
    // again with the new ones. Outside the idle phase the running feed is left alone.
    if (c.camera_effects != before.camera && app.phase == phase::idle) close_camera_feed(app);
    const auto camera = c.bubble ? app.selected_camera() : std::nullopt;
    if (!camera) {
        if (app.phase == phase::idle) close_camera_feed(app);
        return;
    }
    using bubble::avatar::PresentationMode;
    // The avatar needs both the feature switch and the user's choice; otherwise the camera picture
    // is used.
    const PresentationMode wanted = c.features.live_avatar && c.presentation == PresentationMode::Avatar
                                        ? PresentationMode::Avatar
                                        : PresentationMode::Camera;
    // For the same camera only the presentation is switched, without opening the device again. The
    // hold is ended first, as it belonged to the old picture.
    if (app.camera_feed && app.feed_camera_id == camera->id) {
        if (app.camera_feed->presentation() != wanted) {
            end_hold(app);
            app.camera_feed->set_presentation(wanted);
        }
        return;
    }
    // The old feed is dropped before the new one starts, so the two do not overlap. If the start
    // gives no feed, the check above fails on the next call and the start is tried again.
    end_hold(app);
    app.camera_feed.reset();
    app.feed_camera_id = camera->id;
    app.camera_feed = services::CameraFeed::start(camera->id, c.camera_effects, wanted);
}

// The camera's mode or error, known once its feed has opened: last on the
// page, so that it coming or going moves none of the page's controls.
void camera_details(VirodadaApp& app) {
    if (app.camera_row_note.empty()) return;
    ui::add_space(8);
    ImGui::SetNextItemOpen(false, ImGuiCond_Appearing);
    const bool open = ImGui::CollapsingHeader("Camera details");
    ui::trace::record_item(ui::trace::Kind::Heading, "Camera details", open);
    if (open) ui::muted(app.camera_row_note);
}

}  // namespace

void show_quality(VirodadaApp& app) {
    auto& c = app.config;
    // Must be taken before any control is drawn, since the controls change the settings in place.
    const Snapshot before = snapshot(c);
    if (!c.camera_only) {
        ui::settings::card([&] {
            ui::settings::section("Screen recording", "Choose the resolution of the saved video.");
            const char* hint = kResolutions[0].hint;
            for (size_t i = 0; i < std::size(kResolutions); ++i) {
                const auto& r = kResolutions[i];
                if (i > 0) ImGui::SameLine();
                if (setup::choice(r.name, c.capture_resolution == r.value)) c.capture_resolution = r.value;
            }
            // Looked up after the buttons, so a new choice shows its own hint in the same frame.
            for (const auto& r : kResolutions)
                if (r.value == c.capture_resolution) hint = r.hint;
            ui::muted(hint);
        });
    }
    microphone_card(app);
    // Only the microphone card was drawn here, so comparing the audio part is enough, and the
    // camera feed is not touched.
    if (c.camera_only) {
        if (c.audio_effects != before.audio) app.save_config();
        camera_details(app);
        return;
    }
    camera_card(app);
    ui::add_space(8);
    if (ui::quiet_button("Restore recommended").clicked) {
        c.capture_resolution = frame::CaptureResolution::Auto;
        c.audio_effects = {true, true, true, true};
        c.camera_effects = {.auto_frame = true, .auto_light = true, .detail = true, .background_blur = false};
    }
    // One comparison after all the controls covers switches, resets and recommended values with a
    // single save. If the save fails, the new values stay in memory and the feed still follows
    // them.
    if (snapshot(c) != before) {
        if (auto saved = save_group(app); !saved) {
            app.status = fmt::format("Save quality settings: {}", saved.error().message());
        }
    }
    follow_camera_feed(app, before);
    camera_details(app);
}

}  // namespace settings

}  // namespace virodada::app
