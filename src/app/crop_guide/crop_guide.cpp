// The capture-area guide: the crop editor over the selected display, before
// a take and, unlocked from the HUD, during one, with the live hand-over of
// its changes to the recording.

#include <imgui.h>

#include "app/app.hpp"
#include "app/crop_guide/publish.hpp"
#include "app/viewport/viewport.hpp"
#include "chrome/chrome.hpp"
#include "frame/guide.hpp"

namespace virodada::app {

namespace {

constexpr std::string_view kTitle = chrome::kCaptureAreaTitle;
// While the guide is open it asks for a frame at this interval even without input, so a crop held
// back by the send interval still goes out while the pointer rests.
constexpr auto kRepaint = std::chrono::milliseconds(50);

// Rejects a display with a side of 1 or less, which leaves no area to frame.
bool usable(const displays::Display& d) { return d.width > 1 && d.height > 1; }

// Hands the live crop to the recording; the settings file is written when
// the pointer lets go.
void publish_crop(VirodadaApp& app, bool released) {
    // Dereferenced without a check: the caller makes sure an editor exists.
    auto& e = *app.crop_editor;
    const auto now = app.clock().now();
    if (e.framing.crop != app.config.crop) {
        app.config.crop = e.framing.crop;
        // The change is in memory only so far. A drag may change config.crop on many frames, yet
        // it reaches the file once, on release.
        e.unsaved = true;
    }
    // Decided before last_sent is touched, because the comparison is with the crop handed over
    // last. While last_sent and its time are both empty the answer is yes, so the first send
    // happens even when the crop is unchanged.
    const bool send = crop_guide::should_send(e.last_sent, e.last_sent_at, e.framing.crop, now, released);
    if (send) {
        e.last_sent = e.framing.crop;
        e.last_sent_at = now;
    }
    if (released && e.unsaved) {
        e.unsaved = false;
        app.save_config();
    }
    if (send) (void)app.session.commands.send(session::cmd::SetCrop{e.framing});
}

}  // namespace

std::optional<displays::Display> VirodadaApp::capture_area() const {
    if (config.camera_only || selected_display >= displays.size()) return std::nullopt;
    const auto& d = displays[selected_display];
    if (!usable(d)) return std::nullopt;
    auto rect = config.framing().source_rect(d.width, d.height);
    displays::Display area = d;
    // The rectangle is relative to the display, so the display's origin is added: a display at x
    // 1920 with a rectangle at x 100 gives an area starting at 2020.
    area.x = d.x + static_cast<float>(rect.x);
    area.y = d.y + static_cast<float>(rect.y);
    area.width = static_cast<float>(rect.w);
    area.height = static_cast<float>(rect.h);
    return area;
}

crop_guide::AreaLock VirodadaApp::area_lock() const {
    using crop_guide::AreaLock;
    if ((phase != phase::recording && phase != phase::paused) || config.frame == frame::Frame::Native)
        return AreaLock::not_applicable;
    if (selected_display < displays.size() && discovery.remote_target_for_id(displays[selected_display].id))
        return AreaLock::not_applicable;
    if (!capture_area()) return AreaLock::not_applicable;
    // During a take a missing editor counts as locked; show_crop_guide makes a locked one when it
    // next runs.
    if (!crop_editor) return AreaLock::locked;
    return crop_editor->locked ? AreaLock::locked : AreaLock::editing;
}

void VirodadaApp::edit_crop() {
    if (selected_display < displays.size() && config.frame != frame::Frame::Native &&
        usable(displays[selected_display])) {
        // A fresh editor replaces one already open, so its unconfirmed framing is dropped and
        // editing starts from the configured one.
        crop_editor = crop_guide::Editor{};
        crop_editor->display = displays[selected_display].id;
        crop_editor->framing = config.framing();
    } else {
        crop_editor.reset();
    }
}

void VirodadaApp::lock_area() {
    if (!crop_editor || crop_editor->locked) return;
    auto& e = *crop_editor;
    e.locked = true;
    const frame::Crop crop = e.framing.crop;
    // Both are needed when the crop differs from the one in config. When they are equal, the
    // recording is told only if the last send carried another crop, and the file is written only
    // if a change is still unsaved.
    bool send_needed = true;
    bool save_needed = true;
    if (crop == config.crop) {
        send_needed = e.last_sent && *e.last_sent != crop;
        save_needed = e.unsaved;
        e.unsaved = false;
    }
    // Noted before publish_crop runs in the same frame, which then finds no difference and does
    // not send this crop a second time.
    e.last_sent = crop;
    config.crop = crop;
    if (save_needed) save_config();
    if (send_needed) (void)session.commands.send(session::cmd::SetCrop{e.framing});
    previous_app_activated = false;
}

// Runs one frame of the guide: settles which editor applies, shows its window unless a take is
// live and the area locked, then acts on the confirm, cancel or release gathered there.
void VirodadaApp::show_crop_guide(ImGuiContext&) {
    const bool live = phase != phase::idle;
    const displays::Display* display = selected_display < displays.size() ? &displays[selected_display] : nullptr;
    // Without an editor there is nothing to do outside a take; during one, a locked editor is
    // built from the settings.
    if (!crop_editor) {
        if (!live || config.camera_only) return;
        if (!display || !usable(*display) || config.frame == frame::Frame::Native) return;
        crop_editor = crop_guide::Editor{};
        crop_editor->display = display->id;
        crop_editor->framing = config.framing();
        crop_editor->locked = true;
    }
    // An editor belongs to the display it was opened on, so its framing is discarded when that
    // display is gone, deselected or unusable.
    if (!display || crop_editor->display != display->id || !usable(*display)) {
        crop_editor.reset();
        return;
    }

    auto action = frame::GuideAction::None;
    bool released = false;
    if (!(live && crop_editor->locked)) {
        auto& views = viewport::of(viewports);
        const float zoom = platform().zoom();
        // The panel follows the guide to its display.
        if (auto root = platform().root_outer_rect()) {
            float cx = root->x + root->width / 2, cy = root->y + root->height / 2;
            // Right and bottom edges are excluded, so a centre on the border of two adjoining
            // displays counts for one of them only.
            bool inside = cx >= display->x && cx < display->x + display->width && cy >= display->y &&
                          cy < display->y + display->height;
            if (!inside) platform().move_root({display->x + 24, display->y + 48});
        }
        views.prepare(kTitle, overlay::Vec2{display->x, display->y}, {display->width, display->height});
        // Without compositing the window cannot be see-through: it is cut to
        // the guide's frame, handles and panel, so the desktop stays in view.
        const auto look = views.composited() ? frame::GuideLook::dimmed : frame::GuideLook::framed;
        viewport::Spec spec{.title = kTitle, .size = {display->width / zoom, display->height / zoom},
                            .takes_keyboard = true, .overlay = viewport::Level::cover};
        // The drawing below refills drawn after this copy is taken, so the window's shape follows
        // the guide one frame behind.
        if (look == frame::GuideLook::framed) spec.shape = crop_editor->drawn;
        views.show(spec, [&] {
            ImVec2 origin = ImGui::GetWindowPos();
            ImVec2 size = ImGui::GetWindowSize();
            frame::Rect content{origin.x, origin.y, size.x, size.y};
            auto drawn = frame::guide_during(content, crop_editor->framing, live, look);
            action = drawn.action;
            crop_editor->drawn.clear();
            for (const auto& r : drawn.solid)
                crop_editor->drawn.push_back({float(r.x - origin.x), float(r.y - origin.y), float(r.w), float(r.h)});
            for (int b = 0; b < ImGuiMouseButton_COUNT; ++b) released = released || ImGui::IsMouseReleased(b);
            // Escape counts only outside a take. Enter is tested later and wins when both are
            // pressed in one frame.
            if (!live && viewport::key_pressed(ImGuiKey_Escape, false)) action = frame::GuideAction::Cancel;
            if (viewport::key_pressed(ImGuiKey_Enter, false) || viewport::key_pressed(ImGuiKey_KeyPadEnter, false))
                action = frame::GuideAction::Confirm;
        });
        // A close request overrides whatever the window reported, Enter included.
        if (!live && views.take_close_request(kTitle)) action = frame::GuideAction::Cancel;
        platform().request_repaint_after(kRepaint);
        views.configure(kTitle, overlay::Region::empty(), zoom);
        views.set_level(kTitle, viewport::Level::cover);
    }

    if (action == frame::GuideAction::Confirm && !live) {
        config.crop = crop_editor->framing.crop;
        save_config();
        crop_editor.reset();
        return;
    }
    // During a take, cancelling only drops the editor: crops already published stay in config, and
    // the next run builds a locked editor from them.
    if (action == frame::GuideAction::Cancel) {
        // Cancelling a new choice of area puts back the one chosen before.
        if (!live && crop_editor->before) {
            config.frame = crop_editor->before->frame;
            config.crop = crop_editor->before->crop;
            save_config();
        }
        crop_editor.reset();
        return;
    }
    if (action == frame::GuideAction::Confirm && live) lock_area();
    // This also runs while the area is locked; released then stays false, because the window that
    // detects it is not shown.
    if (live && crop_editor) publish_crop(*this, released);
}

}  // namespace virodada::app
