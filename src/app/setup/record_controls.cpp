// The Record tab: the shutter, the row of a take being prepared, and the
// cards where the user chooses what the next take records.

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/app.hpp"
#include "app/setup/controls.hpp"
#include "app/setup/rules.hpp"
#include "cameras/cameras.hpp"
#include "frame/framing.hpp"
#include "mics/mics.hpp"
#include "ui/text.hpp"
#include "ui/trace.hpp"
#include "ui/widgets.hpp"

namespace virodada::app::setup {

namespace {

using ui::settings_palette::kText;

void card_title(std::string_view title) {
    ui::text(title, 15, kText, true);
    ui::add_space(4);
}

void capture_card(VirodadaApp& app) {
    auto& c = app.config;
    card_title("Capture");
    ui::muted("Video");
    ImGui::SameLine();
    // The two labels act on a copy, so a click on the one already chosen changes nothing, and the
    // resets and the save below run only on a real switch.
    bool camera_only = c.camera_only;
    if (choice("Screen", !camera_only)) camera_only = false;
    ImGui::SameLine();
    if (choice("Camera only", camera_only)) camera_only = true;
    if (camera_only != c.camera_only) {
        c.camera_only = camera_only;
        app.crop_editor.reset();
        if (app.phase == phase::idle) {
            if (app.camera_feed) app.camera_feed->show_original = false;
            app.effects_hold = {};
            app.camera_feed.reset();
            app.feed_camera_id.reset();
        }
        app.setup.camera_error.reset();
        if (auto saved = c.save_to_inner(app.config_path, false); !saved)
            app.status = fmt::format("Could not remember video source: {:#}", saved.error());
    }
    ui::add_space(4);

    if (c.camera_only) {
        if (!app.selected_camera()) ui::muted("Choose an available camera to record.");
    } else if (!app.displays.empty()) {
        ui::field("Display", [&] {
            ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
            std::string closed = app.selected_display < app.displays.size()
                                     ? ui::short_display(app.displays[app.selected_display].label)
                                     : std::string("?");
            // The pick is applied after the list is closed, so whatever select_idle_display() does
            // to app.displays cannot upset the loop or its references. Picking the current display
            // again does nothing.
            std::optional<size_t> chosen;
            if (begin_choice("##display", closed)) {
                for (size_t i = 0; i < app.displays.size(); ++i) {
                    // A Selectable's label is also its ImGui identity; the index keeps two
                    // displays with the same label apart.
                    ImGui::PushID(static_cast<int>(i));
                    if (choice(app.displays[i].label, i == app.selected_display)) chosen = i;
                    ImGui::PopID();
                }
                ImGui::EndCombo();
            }
            if (chosen && *chosen != app.selected_display) app.select_idle_display(*chosen);
        });
    } else {
        ui::field("Display", [] { ui::muted("No display yet"); });
    }
    // The area the next take records, chosen on the settings' Recording page.
    if (!c.camera_only) ui::muted(fmt::format("Capture area: {}", frame::label(c.frame)));

    ui::field("Camera", [&] {
        ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
        std::string closed = app.camera_label();
        if (begin_choice("##camera", closed)) {
            // Runs in every frame the list is open, so the entries follow what cameras::list()
            // reports. set_cameras() also notes each name, from which gone_camera() can later name
            // a camera no longer listed.
            app.set_cameras(cameras::list());
            // Null stands for Off and forgets the stored camera. A real camera's name is kept
            // beside its id, so that gone_camera() can name it in a run where it has not been
            // seen.
            auto chose = [&](const cameras::Camera* cam) {
                app.camera_row_note.clear();
                app.setup.camera_error.reset();
                if (!cam) {
                    c.bubble = false;
                    c.camera_id.reset();
                    c.camera_name.reset();
                    return;
                }
                // With Camera only the bubble setting is left as it was, so going back to Screen
                // restores the earlier on or off.
                if (!c.camera_only) c.bubble = true;
                c.camera_id = cam->id;
                c.camera_name = cam->name;
            };
            const auto gone = app.gone_camera();
            // Off is left out for Camera only, which needs a camera. It is marked also when no
            // camera is listed, unless a stored one is gone: then that entry carries the mark.
            if (!c.camera_only && choice("Off", !c.bubble || (app.cameras.empty() && !gone))) chose(nullptr);
            if (gone) {
                // The chosen camera stays in the list, as not there.
                ImGui::BeginDisabled();
                choice(fmt::format("{} is not connected", *gone), true);
                ImGui::EndDisabled();
            } else if (app.cameras.empty()) {
                ImGui::BeginDisabled();
                ui::text("No camera found", ImGui::GetFontSize(), kText);
                ImGui::EndDisabled();
            }
            for (size_t i = 0; i < app.cameras.size(); ++i) {
                const auto& cam = app.cameras[i];
                bool on = c.camera_only || c.bubble;
                // Without a stored id the first camera is marked, the one selected_camera() falls
                // back to: with two cameras and no id, row 0 is marked and row 1 is not.
                bool selected = on && (c.camera_id ? *c.camera_id == cam.id : i == 0);
                ImGui::PushID(static_cast<int>(i));
                if (choice(cam.name, selected)) chose(&cam);
                ImGui::PopID();
            }
            ImGui::EndCombo();
        }
        if (ImGui::IsItemHovered()) ui::tooltip(closed);
        if (app.setup.camera_error) ui::muted_wrapped(*app.setup.camera_error);
    });
}

// A stored microphone absent from app.microphones is shown by its raw id, so it still reads as a
// specific choice and not as the system default.
std::string mic_text(const VirodadaApp& app) {
    const auto& c = app.config;
    if (!c.mic) return "Off";
    if (!c.mic_id) return "System default";
    for (const auto& m : app.microphones)
        if (m.id == *c.mic_id) return m.name;
    return *c.mic_id;
}

void audio_card(VirodadaApp& app) {
    auto& c = app.config;
    card_title("Audio");
    ui::field("Microphone", [&] {
        // Bound to the setting: a switch's identity is its value's address.
        if (ui::toggle(c.mic).clicked) app.save_config();
        ImGui::SameLine();
        // Tested after the switch, so turning the microphone off greys the list in the same frame.
        // The stored mic_id is kept.
        ImGui::BeginDisabled(!c.mic);
        ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
        std::string closed = mic_text(app);
        if (begin_choice("##mic", closed)) {
            app.microphones = mics::list();
            if (choice("System default", !c.mic_id)) {
                c.mic = true;
                c.mic_id.reset();
            }
            for (size_t i = 0; i < app.microphones.size(); ++i) {
                const auto& m = app.microphones[i];
                ImGui::PushID(static_cast<int>(i));
                // An empty mic_id equals no id, so the device labelled (default) is not marked
                // while System default is chosen. Picking that device by name stores its id and no
                // longer means whichever device is the default.
                if (choice(m.is_default ? m.name + " (default)" : m.name, c.mic_id == m.id)) {
                    c.mic = true;
                    c.mic_id = m.id;
                }
                ImGui::PopID();
            }
            ImGui::EndCombo();
        }
        if (ImGui::IsItemHovered()) ui::tooltip(closed);
        ImGui::EndDisabled();
    });
    if (c.camera_only) return;
    ui::field("Computer audio", [&] {
        if (ui::toggle(c.system_audio).clicked) {
            if (auto saved = c.save_to_inner(app.config_path, false); !saved)
                app.status = fmt::format("Could not remember computer audio: {:#}", saved.error());
        }
        ImGui::SameLine();
        ui::text(c.system_audio ? "On" : "Off", ImGui::GetFontSize(), kText);
        ImGui::SameLine();
        ui::muted("Sound from apps and videos");
    });
}

}  // namespace

bool begin_choice(const char* id, const std::string& preview) {
    bool open = ui::begin_list(id, preview.c_str());
    ui::state_border(ImGui::GetStyle().FrameRounding);
    ui::trace::record_item(ui::trace::Kind::Choice, preview, open);
    return open;
}

bool choice(const std::string& label, bool selected) {
    // Inside a drop-down an entry spans the list; on a row, its text.
    const bool in_list = (ImGui::GetCurrentWindow()->Flags & ImGuiWindowFlags_Popup) != 0;
    // A Selectable of zero width takes all the width left, so Screen would leave no room for
    // Camera only on its row; there the width is that of the text.
    ImVec2 size = in_list ? ImVec2(0, 0) : ImVec2(ImGui::CalcTextSize(label.c_str()).x, 0);
    bool chosen = ImGui::Selectable(label.c_str(), selected, 0, size);
    ui::trace::record_item(ui::trace::Kind::Choice, label, selected);
    return chosen;
}

void record_action(VirodadaApp& app) {
    // A pending rename blocks a new take. A missing camera blocks it just with Camera only, where
    // there would be nothing to record; with Screen it does not disable the shutter.
    const bool enabled = app.phase == phase::idle && !app.library.rename_pending &&
                         (!app.config.camera_only || app.selected_camera());
    const std::string_view caption = record_caption(app.phase);
    ImGui::BeginDisabled(!enabled);
    // The panel reads the size of the last item right after this function to place the caption and
    // Cancel, so the shutter has to stay the last item drawn here.
    bool clicked = ui::shutter(caption).clicked;
    ImGui::EndDisabled();
    if (clicked && enabled) app.start();
}

void beside_shutter(VirodadaApp& app, ImVec2 top_left, ImVec2 shutter) {
    if (app.phase == phase::idle) return;
    // On the shutter's own line, its caption at its left and a prepared
    // take's Cancel at its right: what comes and goes with the phase moves
    // nothing below.
    const ImVec2 after = ImGui::GetCursorPos();
    // Moving the cursor back and forth would make the row taller.
    const ImVec2 reach = ImGui::GetCurrentWindow()->DC.CursorMaxPos;
    const std::string_view caption = record_caption(app.phase);
    constexpr float kGap = 12;
    {
        ui::FontScope font(ui::kMutedSize);
        // Measured at the size of muted text, with the end given since a string_view need not end
        // in a null. With the shutter at x 154 and a caption 100 wide, the text starts at 154 - 12
        // - 100 = 42; a caption too wide for the space starts at 0.
        const float w = ImGui::CalcTextSize(caption.data(), caption.data() + caption.size()).x;
        ImGui::SetCursorPos(ImVec2(std::max(0.0f, top_left.x - kGap - w),
                                   top_left.y + (shutter.y - ImGui::GetTextLineHeight()) / 2));
    }
    ui::muted(caption);
    if (app.phase == phase::preparing) {
        ImGui::SetCursorPos(ImVec2(top_left.x + shutter.x + kGap,
                                   top_left.y + (shutter.y - ImGui::GetFrameHeight()) / 2));
        preparation_row(app);
    }
    // The extent goes back after the last cursor move, so nothing drawn here counts towards the
    // height of the group around it.
    ImGui::SetCursorPos(after);
    ImGui::GetCurrentWindow()->DC.CursorMaxPos = reach;
}

void preparation_row(VirodadaApp& app) {
    // A click only asks for the stop: the phase is not set here, so the button stays until
    // app.phase leaves preparing.
    if (!ui::action_button("Cancel").clicked) return;
    if (app.camera_feed) app.camera_feed->show_original = false;
    app.effects_hold = {};
    (void)app.session.commands.send(session::cmd::Stop{});
    app.headline = "Cancelling…";
    app.status.clear();
}

void record_controls(VirodadaApp& app) {
    // One disabled scope covers both cards, so what a take records cannot be changed here while it
    // is under way.
    ImGui::BeginDisabled(app.phase != phase::idle);
    ui::settings::card([&] { capture_card(app); });
    ui::add_space(6);
    ui::settings::card([&] { audio_card(app); });
    ImGui::EndDisabled();
}

namespace {

// "Recording saved · View" for a while after a take was saved.
void saved_row(VirodadaApp& app) {
    const auto& s = app.setup;
    if (app.headline == s.saved_title && s.saved_take) {
        auto age = app.clock().wall() - s.saved_take->at;
        if (age < kSavedRowFor) {
            // Without input no frame may come, so one is asked for when the row expires: for a
            // take saved 3.2 seconds ago, in 6800 ms. Rounding down could bring it just short of
            // the limit, with the row still shown.
            app.platform().request_repaint_after(
                std::chrono::ceil<std::chrono::milliseconds>(kSavedRowFor - age));
            const float row = ui::muted_beside_button("Recording saved");
            ImGui::SameLine();
            ImGui::SetCursorPosY(row);
            ImGui::BeginDisabled(app.library.rename_pending.has_value());
            if (ui::quiet_button("View").clicked) {
                // The saved take becomes the selection even when another
                // recording was picked since.
                const fs::path saved = s.saved_take->path;
                app.select_library_recording(saved);
                app.setup.tab = 1;
            }
            ImGui::EndDisabled();
            if (!s.saved_take->lost.empty()) ui::muted_wrapped(s.saved_take->lost);
        }
    }
}

}  // namespace

void notices(VirodadaApp& app) {
    // What happened last comes first; every line wraps, so a long failure
    // or the name of a kept settings file is read whole.
    const auto& s = app.setup;
    // The test for an empty title keeps two empty strings from counting as a match. While this
    // holds the headline is not written out: saved_row() stands for it, and it stays hidden after
    // that row expires.
    const bool headline_is_saved = !s.saved_title.empty() && app.headline == s.saved_title;
    // A take just saved comes first: it is what happened last, and where
    // the notices scroll within their room it is the line in view.
    if (app.phase == phase::idle) saved_row(app);
    if (!app.headline.empty() && !headline_is_saved) ui::wrapped(app.headline, 13, ui::palette::kMutedText);
    // The summary is left out just with its own headline; any other status, such as a failed save
    // of a setting, is still shown.
    if (!app.status.empty() && !(headline_is_saved && app.status == s.saved_summary)) ui::muted_wrapped(app.status);
    if (!app.mic_unavailable.empty() && app.phase == phase::idle)
        ui::muted_wrapped(std::string(kWithoutMicThen) + app.mic_unavailable);
    if (!app.system_audio_unavailable.empty() && app.phase == phase::idle)
        ui::muted_wrapped(std::string(kWithoutSystemAudioThen) + app.system_audio_unavailable);
    if (!app.stream_outcome.empty() && app.phase == phase::idle) ui::muted_wrapped(app.stream_outcome);
    if (!app.notice.empty()) ui::muted_wrapped(app.notice);
    // gone_camera() has a value only while no camera is listed, so the offer goes away as soon as
    // one is.
    if (s.offer_without_camera && app.gone_camera() && app.phase == phase::idle) {
        if (ui::action_button("Record without the camera").clicked) {
            // As choosing Off in the camera list; the camera stays chosen
            // for when it is connected again.
            app.config.bubble = false;
            app.setup.offer_without_camera = false;
            app.start();
        }
    }
    if (!app.shortcut_notice.empty()) ui::muted_wrapped(app.shortcut_notice);
    if (app.config.menu_bar && app.phase == phase::idle && !app.platform().tray_shown()) {
        ui::muted_wrapped("This desktop shows no tray icons: closing this window quits Virodada.");
    }

    if (app.machine_notice && services::Discovery::available()) {
        ui::add_space(4);
        auto [check, open] = machines::notice::show_machine_notice(*app.machine_notice);
        if (check && app.machine_notice) app.discovery.check_again(app.machine_notice->key);
        if (open) {
            app.settings_open = true;
            app.show_machines = true;
            if (app.phase <= phase::countdown)
                app.show_panel();
            else
                app.exclusion_refreshes = 0;
        }
    }
}

}  // namespace virodada::app::setup
