// One frame of the window application, in a fixed order: managers and
// workers are polled without waiting, the tray and the shortcuts are kept in
// step, worker events are applied, quitting and the panel's requests are
// handled, and then the windows of the current phase are drawn.

#include <imgui.h>

#include "app/app.hpp"
#include "app/quit/signals.hpp"
#include "app/viewport/viewport.hpp"
#include "chrome/chrome.hpp"
#include "paths/paths.hpp"
#include "portal/portal.hpp"
#include "platform/folder_dialog/folder_dialog.hpp"
#include "ui/fonts.hpp"
#include "ui/widgets.hpp"

namespace virodada::app {

namespace {

constexpr auto kRepaint = std::chrono::milliseconds(50);
constexpr auto kMachineRefresh = std::chrono::seconds(1);
constexpr auto kIdleProbe = std::chrono::seconds(60);

constexpr ui::Color kCountdownFill = ui::rgb(14, 14, 16);
constexpr ui::Color kCountdownText = ui::rgb(229, 72, 77);

ImU32 packed(ui::Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }

bool takes_panel(uint8_t p) { return p == phase::idle || p == phase::preparing || p == phase::countdown; }

constexpr std::string_view kDialogAlreadyOpen =
    "The folder chooser is already open. Choose a folder there, or close it to choose again.";

constexpr std::string_view kNoFolderChooser =
    "No folder chooser opened on this desktop (no desktop portal answered, and neither zenity nor kdialog is "
    "installed). Type the folder instead:";

// A tray entry that failed (its only one that can: "Open last recording")
// is said in the panel's own notice for the video it could not open, on the
// Recordings tab brought up where the user is, as a second start brings it.
void say_tray_failure(VirodadaApp& app, const Error& error) {
    app.library.notice = cannot_open_notice("video", error);
    if (app.quitting || !takes_panel(app.phase)) return;
    app.setup.tab = 1;
    app.panel_raised = false;
    if (!app.panel_visible) {
        app.panel_visible = true;
        app.placement = placement::Request::at_pointer;
    }
}

// The folder dialog's answer: a folder is kept as the dialog named it, held
// to the check a typed one passes; where no dialog could be shown the
// Recording page offers the typed form.
void take_folder_answer(VirodadaApp& app, DialogAnswer answer) {
    auto& entry = app.folder_entry;
    if (!answer) {
        entry = {.shown = true,
                 .focus = true,
                 .why = answer.error().kind() == ::virodada::platform::kNoChooser
                            ? std::string(kNoFolderChooser)
                            : fmt::format("The folder chooser failed: {}. Type the folder instead:",
                                          answer.error().to_string(false)),
                 .text = app.config.out_dir.string()};
        return;
    }
    if (!*answer) return;  // cancelled: nothing changes
    auto folder = ::virodada::platform::chosen_folder(**answer);
    if (!folder) {
        entry = {.shown = true, .focus = true, .why = "Type the folder instead:", .text = (**answer).string(),
                 .refusal = folder.error().message()};
        return;
    }
    entry = {};
    app.config.out_dir = *folder;
    app.save_config();
}

}  // namespace

void VirodadaApp::update(ImGuiContext& ctx) {
    const Instant now = clock_->now();

    // 1-2: updates, tray.
    updates.poll();
    ensure_tray();
    if (tray) {
        if (auto done = tray->update(); !done) say_tray_failure(*this, done.error());
    }

    // 3-4: shortcut capture, global shortcuts.
    capture_shortcut();
    if (hotkeys) {
        if (auto action = hotkeys->take_pressed()) handle_hotkey(*action);
    }

    // 5-6: pairing, machines.
    pairing.tick();
    if (phase == phase::idle && (!idle_probe_at || now - *idle_probe_at >= kIdleProbe)) {
        idle_probe_at = now;
        discovery.probe_idle_machines();
    }
    if (now >= machine_refresh_at) {
        std::optional<std::string> keep;
        if (selected_display < displays.size()) keep = displays[selected_display].id;
        bool changed = discovery.refresh_from_config();
        changed = discovery.set_current_machines(pairing.machines()) || changed;
        changed = discovery.poll() || changed;
        if (changed) rebuild_displays(keep);
        // The transcript worker sleeps while idle; a changed library folder
        // wakes it.
        transcript.follow_settings(config_path);
        machine_refresh_at = now + kMachineRefresh;
    }

    // 7-8: worker events, capture indicator.
    const float zoom = platform_->zoom();
    pump(zoom);
    // A Wayland desktop's stream would record the boundary (and it shows a
    // sharing indicator of its own): it is drawn only where the capture
    // leaves our windows out.
    const bool stream_records_all = portal::capture_path() == portal::CapturePath::Portal;
    if (phase != phase::idle && !quitting && !stream_records_all) {
        std::optional<overlay::RectF> area;
        if (auto a = capture_area()) area = overlay::RectF{a->x, a->y, a->width, a->height};
        platform_->show_capture_indicator(area, phase == phase::paused);
    } else {
        platform_->show_capture_indicator(std::nullopt, false);
    }

    // 9: the persona editor.
    persona_frame();

    // 10: camera aiming.
    if (!quitting) aim_camera(now);

    // 11: quit requests (the system's terminate requests arrive here too).
    for (int n = shutdown::take_terminate_requests(); n > 0; --n) terminate_requested();
    if (presence.quit_requested().exchange(false)) request_quit();

    // 12: show request, tray click, placement.
    if (!quitting) {
        if (platform_->take_show_request() && takes_panel(phase)) {
            setup.tab = 0;
            panel_raised = false;
            panel_visible = true;
            probe_on_show = true;
            placement = placement::Request::at_pointer;
        }
        apply_presence();
        place_panel();
    }

    // 13: the output folder dialog, one at a time, over the settings window
    // where Choose was pressed.
    if (!quitting && choose_folder && phase == phase::idle) {
        choose_folder = false;
        if (folder_dialog_open_) {
            folder_dialog_note = std::string(kDialogAlreadyOpen);
        } else {
            folder_dialog_open_ = true;
            const auto parent = viewports ? viewports->native_id(chrome::kSettingsTitle) : std::nullopt;
            platform_->open_folder_dialog("Save recordings to",
                                          ::virodada::platform::dialog_start_folder(config.out_dir), parent);
        }
    }
    if (folder_dialog_open_) {
        if (auto answer = platform_->poll_folder_dialog()) {
            folder_dialog_open_ = false;
            folder_dialog_note.clear();
            take_folder_answer(*this, std::move(*answer));
        }
    }

    // 14-16: repaint, close request, quit gate.
    platform_->request_repaint_after(kRepaint);
    if (platform_->close_requested() && !quitting) {
        if (takes_panel(phase) && !menu_bar_mode()) {
            request_quit();
        } else {
            platform_->refuse_close();
            if (takes_panel(phase)) hide_panel();
        }
    }
    if (quit_commands_sent) {
        quit_gate(ctx);
        return;
    }

    // 17: draw by phase.
    if (auto other = platform_->front_other_app()) previous_app = std::move(other);
    if (phase == phase::recording || phase == phase::paused) {
        panel_visible = false;
        show_hud(ctx);
        show_settings(ctx);
        show_camera_bubble(ctx);
        if (!config.camera_only && exclusion_refreshes < 2) {
            ++exclusion_refreshes;
            send(session::cmd::RefreshExclusions{});
        }
        // The take was started from the panel; the user goes back to what
        // they were doing.
        if (!previous_app_activated) {
            previous_app_activated = true;
            if (previous_app) platform_->activate_app(*previous_app);
        }
        if (root_visible != RootVisible::hidden) {
            root_visible = RootVisible::hidden;
            platform_->hide_root();
        }
        show_crop_guide(ctx);
        return;
    }

    if (!panel_visible && !menu_bar_mode()) show_panel();
    show_camera_bubble(ctx);
    // Escape closes the panel's innermost open list on every desktop; with
    // nothing open it hides the panel where the tray brings it back. Without
    // a tray the panel is the program's one window and closing it quits, so
    // there Escape leaves it be.
    if (phase == phase::idle && panel_visible && viewport::escape_for_window() && menu_bar_mode()) {
        hide_panel();
    }
    const bool visible = (phase == phase::preparing || phase == phase::countdown || panel_visible) &&
                         !(phase == phase::countdown && countdown == 0);
    const RootVisible want = visible ? RootVisible::shown : RootVisible::hidden;
    if (root_visible != want) {
        root_visible = want;
        visible ? platform_->show_root() : platform_->hide_root();
    }
    if (screen_clear && phase == phase::countdown && countdown == 0 && root_visible == RootVisible::hidden)
        screen_clear->store(true, std::memory_order_release);
    if (!visible) return;
    if (phase == phase::countdown) {
        open_hud_hidden();
        draw_countdown(ctx);
        show_crop_guide(ctx);
        return;
    }
    if (phase == phase::idle && probe_on_show) {
        probe_on_show = false;
        discovery.probe_idle_machines();
    }
    if (!panel_raised) {
        panel_raised = true;
        platform_->raise_root();
    }
    show_setup(ctx);
    if (phase == phase::idle) show_settings(ctx);
    show_crop_guide(ctx);
}

void VirodadaApp::draw_countdown(ImGuiContext&) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, packed(kCountdownFill));
    constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoInputs;
    if (ImGui::Begin("##countdown", nullptr, kFlags)) {
        const std::string number = std::to_string(countdown);
        // At the size its glyphs were rasterised at, one texel a pixel (an
        // atlas without the face, the context's font scaled).
        ImFont* font = ui::countdown_font();
        const float size = font == ImGui::GetFont() ? ui::kCountdownSize : font->FontSize;
        const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.f, number.c_str());
        const ImVec2 at(vp->Pos.x + (vp->Size.x - extent.x) * 0.5f, vp->Pos.y + (vp->Size.y - extent.y) * 0.5f);
        ImGui::GetWindowDrawList()->AddText(font, size, at, packed(kCountdownText), number.c_str());
    }
    ImGui::End();
    ImGui::PopStyleColor();
}

void VirodadaApp::apply_presence() {
    if (!presence.click_requested().exchange(false)) return;
    if (!takes_panel(phase)) return;
    const bool frontmost = platform_->root_focused();
    std::optional<placement::Rect> panel;
    if (auto r = platform_->root_outer_rect()) {
        const float z = platform_->zoom();
        panel = placement::Rect{r->x * z, r->y * z, r->width * z, r->height * z};
    }
    const auto toggle = placement::on_click(local_displays, presence.icon_rect(), panel, panel_visible, frontmost);
    if (toggle == placement::Toggle::hide) {
        hide_panel();
        (void)presence.take_icon_rect();
        placement = placement::Request::none;
    } else {
        show_panel();
    }
}

void VirodadaApp::place_panel() {
    const auto request = std::exchange(placement, placement::Request::none);
    if (request == placement::Request::none) return;
    std::optional<tray::geometry::IconRect> icon;
    if (request == placement::Request::under_icon) icon = presence.take_icon_rect();
    std::optional<placement::Point> pointer;
    if (request == placement::Request::at_pointer || !icon) pointer = platform_->pointer();
    const float zoom = platform_->zoom();
    auto placed = placement::place(request, local_displays, icon, pointer, zoom);
    if (!placed) return;
    if (placed->display_id) {
        for (size_t i = 0; i < displays.size(); ++i) {
            if (displays[i].id == *placed->display_id) {
                select_idle_display(i);
                break;
            }
        }
    }
    platform_->move_root({placed->point.x / zoom, placed->point.y / zoom});
}

}  // namespace virodada::app
