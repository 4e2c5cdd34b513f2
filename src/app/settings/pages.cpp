// The Recording and Transcript pages of the settings window.

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "app/settings/settings.hpp"
#include "app/setup/controls.hpp"
#include "paths/paths.hpp"
#include "platform/folder_dialog/folder_dialog.hpp"
#include "ui/fonts.hpp"
#include "ui/text.hpp"
#include "ui/trace.hpp"

namespace virodada::app::settings {

namespace {

struct FrameChoice {
    frame::Frame value;
    const char* name;
};
// The order here is the order in the menu, and the first entry is also the name `frame_name` falls
// back to for a value not in the table.
constexpr FrameChoice kFrames[] = {
    {frame::Frame::Native, "Full display"},
    {frame::Frame::Landscape, "Landscape 16:9"},
    {frame::Frame::Portrait, "Shorts 9:16"},
};

const char* frame_name(frame::Frame f) {
    for (const auto& c : kFrames)
        if (c.value == f) return c.name;
    return kFrames[0].name;
}

constexpr const char* kTypedFolderHint = "/home/you/Videos/Recordings";

// Where no folder dialog could be shown: the folder typed, taken on Enter
// or "Use folder" when it is an existing folder, as a chosen one would be.
void typed_folder_entry(VirodadaApp& app) {
    auto& entry = app.folder_entry;
    ui::add_space(6);
    ui::muted_wrapped(entry.why);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, ImGui::GetStyle().ItemSpacing.y));
    // Keeps 110 points for the button beside the field, but never goes below 80: a width of 400
    // gives 290, and 150 gives 80.
    ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - 110, 80.f));
    // The request is cleared as it is read, so the field takes the keyboard once. Asking on each
    // frame would keep pulling the focus back from the other controls.
    if (std::exchange(entry.focus, false)) ImGui::SetKeyboardFocusHere();
    bool entered = false;
    {
        ui::FieldScope field;
        // With this flag the call returns true on Enter and not on every edit, so a half-typed
        // path is not tried as a folder.
        entered = ImGui::InputTextWithHint("##typed-folder", kTypedFolderHint, &entry.text,
                                           ImGuiInputTextFlags_EnterReturnsTrue);
    }
    ui::note_text(entry.text);
    ui::trace::record_item(ui::trace::Kind::Text, kTypedFolderHint, ImGui::IsItemActive());
    ImGui::SameLine();
    const bool use = ui::action_button("Use folder").clicked;
    ImGui::PopStyleVar();
    if (entered || use) {
        // Enter and the button take the same path. An accepted folder resets the whole entry,
        // including any earlier refusal, and is saved at once.
        auto folder = ::virodada::platform::typed_folder(entry.text, paths::home_dir());
        if (folder) {
            entry = {};
            app.config.out_dir = *folder;
            app.save_config();
            return;
        }
        // A refused folder leaves the settings untouched. The reason is kept in the entry, so it
        // stays on screen over the next frames until a folder is accepted or another refusal
        // replaces it.
        entry.refusal = folder.error().message();
    }
    if (!entry.refusal.empty()) ui::wrapped(entry.refusal, 12.5f, ui::palette::kMutedText);
}

}  // namespace

// Draws the folder card, then the capture area card, which a camera-only setup leaves out because
// no display is recorded.
void recording_settings(VirodadaApp& app) {
    auto& c = app.config;
    ui::settings::card([&] {
        ui::settings::section("Save recordings", "Your video and transcript stay together in one folder.");
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, ImGui::GetStyle().ItemSpacing.y));
        const float well = std::max(ImGui::GetContentRegionAvail().x - 80, 80.f);
        ImGui::BeginChild("##out_dir", ImVec2(well, 28), false, ImGuiWindowFlags_NoBackground);
        ui::path_well(ui::path_line(c.out_dir), c.out_dir.string());
        ImGui::EndChild();
        ImGui::SameLine();
        // The click only raises a flag; the dialog is not opened from inside this card.
        if (ui::action_button("Choose").clicked) app.choose_folder = true;
        ImGui::PopStyleVar();
        if (!app.folder_dialog_note.empty()) ui::muted_wrapped(app.folder_dialog_note);
        if (app.folder_entry.shown) typed_folder_entry(app);
    });
    if (c.camera_only) return;
    ui::settings::card([&] {
        ui::settings::section("Capture area", "Record your full display or choose a frame.");
        // The pick is collected while the menu is drawn and applied after it is closed, so that
        // the settings do not change halfway through the list.
        std::optional<frame::Frame> chosen;
        ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
        if (setup::begin_choice("##frame", frame_name(c.frame))) {
            for (const auto& f : kFrames)
                if (setup::choice(f.name, f.value == c.frame)) chosen = f.value;
            ImGui::EndCombo();
        }
        // Picking the current frame again does nothing, which keeps its crop. The order matters
        // for a real change: the old framing is read before the frame and crop are overwritten,
        // and written back after `edit_crop`. Going from full display to landscape and then to
        // portrait with the guide still open therefore keeps full display as the framing from
        // before.
        if (chosen && *chosen != c.frame) {
            // What was chosen before the guide first opened for a new choice.
            std::optional<frame::Framing> before = c.framing();
            if (app.crop_editor && app.crop_editor->before) before = app.crop_editor->before;
            c.frame = *chosen;
            c.crop = frame::Crop{};
            app.edit_crop();
            if (app.crop_editor) app.crop_editor->before = before;
            app.save_config();
        }
        // Reads the frame as it is after the choice above, so the button and the hint go away in
        // the same frame that full display is picked.
        if (c.frame == frame::Frame::Native) return;
        if (ui::action_button("Adjust capture area…").clicked) app.edit_crop();
        ui::muted("Drag to move • corners resize at the selected ratio");
    });
}

// Draws the transcript card and, where title setup exists, the title card. The return inside the
// first card leaves only that lambda, so the title card is drawn even with transcripts off.
void transcript_settings(VirodadaApp& app) {
    auto& c = app.config;
    ui::settings::card([&] {
        ui::settings::section("Transcription", "A searchable transcript alongside every recording.");
        const bool clicked = ui::setting_row("Create transcripts", [&] { return ui::toggle(c.transcript); }).clicked;
        if (clicked) {
            // The setting is saved before either branch runs. Switching on clears the old message
            // and asks for a fresh probe; switching off raises the setup's cancel flag and
            // withdraws the probe request.
            app.save_config();
            if (c.transcript) {
                app.speech_setup.clear_message();
                app.speech_setup.switched_on();
                app.probe_transcriber();
            } else {
                app.speech_setup.cancel->store(true);
                app.transcriber_probe.request(false, std::nullopt);
            }
        }
        if (!c.transcript) {
            app.speech_setup.show_pending();
            return;
        }
        // There may be no answer yet, and that is shown the same way as a model that is not ready.
        const auto answer = app.transcriber_probe.snapshot();
        const bool ready = answer && transcript::preflight::is_ready(*answer);
        ui::settings::status(ready ? "English · ready on this device" : "Set up the speech model to get started", ready);
        if (!VirodadaApp::has_transcript_views()) return;
        // Applies only when the header appears: open while the model still needs setting up,
        // folded once it is ready. After that the user's own folding is left alone.
        ImGui::SetNextItemOpen(!ready, ImGuiCond_Appearing);
        const bool open = ImGui::CollapsingHeader("Manage speech model");
        ui::trace::record_item(ui::trace::Kind::Heading, "Manage speech model", open);
        if (open) app.transcript_guidance();
    });
    if (!VirodadaApp::has_title_setup()) return;
    ui::settings::card([&] {
        // When the panel reports true, the title in progress is stopped before the settings are
        // saved. A failed save leaves its message in `title_status`, which is drawn just below in
        // the same frame.
        if (app.title_setup_panel()) {
            app.naming.stop();
            if (auto saved = save_group(app); !saved) {
                app.title_status = fmt::format("Could not save naming settings: {:#}", saved.error());
            }
        }
        if (!app.title_status.empty()) ui::muted(app.title_status);
    });
}

}  // namespace virodada::app::settings
