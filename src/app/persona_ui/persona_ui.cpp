// The persona section of the Recordings tab, the frame's persona editor
// step, and the camera/avatar rows of the Quality page.

#include <algorithm>

#include <imgui.h>

#include "app/app.hpp"
#include "bubble/avatar/assets.hpp"
#include "paths/recording/recording_paths.hpp"
#include "ui/framed.hpp"
#include "ui/trace.hpp"
#include "ui/widgets.hpp"

namespace virodada::app {

namespace {

namespace jobs = ::virodada::persona::jobs;
namespace avatar = ::virodada::bubble::avatar;
using Dialog = persona::Editor::Dialog;
using ui::trace::Kind;

constexpr float kButtonSize = 13;

// The pushed text colour must be popped again before returning, or it would leak into the widgets
// that follow.
bool colored_button(std::string_view label, ui::Color color) {
    ui::FontScope font(kButtonSize);
    ImGui::PushStyleColor(ImGuiCol_Text, color.vec4());
    bool clicked = ImGui::Button(std::string(label).c_str());
    ImGui::PopStyleColor();
    ui::trace::record_item(Kind::Button, label);
    return clicked;
}

// Statuses without a line of their own read as "Finishing".
std::string_view phase_line(jobs::Status s) {
    switch (s) {
    case jobs::Status::Queued: return "Preparing";
    case jobs::Status::Running: return "Rendering persona";
    case jobs::Status::Verifying: return "Checking export";
    default: return "Finishing";
    }
}

// Capitalises the first letter of the job status's name, which must not be empty. The cast matters
// because std::toupper is undefined for a negative char.
std::string status_title(jobs::Status s) {
    std::string name(jobs::name(s));
    name[0] = char(std::toupper(static_cast<unsigned char>(name[0])));
    return name;
}

bool selectable(std::string_view label, bool selected) {
    bool clicked = ImGui::Selectable(std::string(label).c_str(), selected, 0, ImVec2(0, 0));
    ui::trace::record_item(Kind::Choice, label, selected);
    return clicked;
}

}  // namespace

bool VirodadaApp::has_persona_views() { return true; }

// The per-frame step: polls the editor, stops a render that may no longer run, rereads the setting
// and takes in the answer of an open dialog. It does nothing until show_persona has made the
// editor.
void VirodadaApp::persona_frame() {
    if (!persona_editor) return;
    persona::Editor& editor = *persona_editor;
    editor.poll();
    // Repeated in each frame while the condition holds, so cancel_render has to accept being
    // called with nothing left to cancel.
    if (quitting || !config.features.persona) editor.cancel_render();
    const auto now = std::chrono::steady_clock::now();
    if (now - editor.last_recheck >= std::chrono::seconds(1)) {
        // Stamped before the load, so a file that cannot be read is also tried only once a second.
        editor.last_recheck = now;
        auto fresh = config::Config::load_at(config_path);
        // Works one way: the file can switch the feature off in the running application, but
        // switching it on there is not picked up here. A file that fails to load counts as off.
        if (!fresh || !fresh->features.persona) {
            config.features.persona = false;
            editor.cancel_render();
        }
    }
    // The answer of a dialog the section opened.
    if (editor.dialog) {
        // The folder dialog serves only the model folder. The choice here must match the one made
        // in show_persona's ask, or the wrong dialog would be polled.
        auto answer = *editor.dialog == Dialog::Models ? platform().poll_folder_dialog() : platform().poll_file_dialog();
        // Three layers are told apart: no answer yet, so keep waiting; an error, which goes to the
        // status line; and a closed dialog, with or without a path. Closing it without a choice
        // changes nothing.
        if (answer) {
            // The kind is copied before the reset because the switch below still needs it. The
            // reset is what lets the next dialog open.
            Dialog which = *editor.dialog;
            editor.dialog.reset();
            if (!*answer) {
                editor.status = fmt::format("Cannot open the file chooser: {}", answer->error().to_string(false));
            } else if (const auto& picked = **answer) {
                // A recording is only selected, while the other three are preferences and are
                // saved at once.
                switch (which) {
                case Dialog::Recording: editor.select(*picked); break;
                case Dialog::Portrait: editor.preferences.portrait = *picked; editor.save(); break;
                case Dialog::Voice: editor.preferences.voice = *picked; editor.save(); break;
                case Dialog::Models: editor.preferences.models = *picked; editor.save(); break;
                }
            }
        }
    }
}

void VirodadaApp::show_persona() {
    if (!config.features.persona) return;
    // The editor is made on the first frame that shows the section with the feature on.
    if (!persona_editor) persona_editor = persona::Editor::make(config_path, last_file);
    persona::Editor& editor = *persona_editor;
    // The last file is only a default; a recording already selected is kept.
    if (!editor.selected && last_file) editor.select(*last_file);

    ui::add_space(12);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 6));
    ImGui::Separator();
    ImGui::PopStyleVar();
    ui::text("Persona · experimental", 13, ui::palette::kText, true);
    ui::text("Create a new version of a saved video.", 13, ui::palette::kText);
    ui::muted(persona::label(editor.selected));

    // Taken once, so the disabled controls and the progress bar below agree within the frame.
    const auto snapshot = editor.manager->snapshot();
    // Choices are open only with no render job, no take and no quit under way.
    const bool controls = !snapshot && phase == phase::idle && !quitting;
    // Opens a dialog and returns at once. persona_frame collects the answer in a later frame,
    // using editor.dialog to know what it was for.
    auto ask = [&](Dialog which, const char* title, const char* filter, std::vector<std::string> ext) {
        // One dialog at a time: a second request would overwrite the kind that the first answer
        // still needs.
        if (editor.dialog) return;
        editor.dialog = which;
        if (which == Dialog::Models) {
            platform().open_folder_dialog(title, editor.preferences.models, std::nullopt);
        } else {
            platform().open_file_dialog(title, filter, ext);
        }
    };
    ImGui::BeginDisabled(!controls);
    if (colored_button("Choose recording…", ui::palette::kText)) {
        ask(Dialog::Recording, "Choose saved recording", "Video", {"mp4"});
    }
    if (colored_button("Portrait…", ui::palette::kText)) {
        ask(Dialog::Portrait, "Choose persona portrait", "Portrait", {"png", "jpg", "jpeg"});
    }
    ImGui::SameLine();
    ui::muted(persona::label(editor.preferences.portrait));
    if (colored_button("Voice…", ui::palette::kText)) {
        ask(Dialog::Voice, "Choose reference speech", "Audio", {"wav", "mp3", "m4a"});
    }
    ImGui::SameLine();
    ui::muted(editor.preferences.voice ? persona::label(editor.preferences.voice) : "Keep recorded voice");
    // Offered only while a voice is set; dropping it returns to the recorded voice.
    if (editor.preferences.voice && colored_button("Keep recorded voice", ui::palette::kMutedText)) {
        editor.preferences.voice.reset();
        editor.save();
    }
    const bool setup_open = ImGui::CollapsingHeader("Persona setup");
    ui::trace::record_item(Kind::Heading, "Persona setup", setup_open);
    if (setup_open) {
        ui::muted("Local model folder containing portrait-pack and voice-pack.");
        if (colored_button("Choose model folder…", ui::palette::kText)) ask(Dialog::Models, "Choose persona model folder", "", {});
        if (editor.preferences.models) ui::muted(editor.preferences.models->string());
    }
    // The voice is not required, since a render without one keeps the recorded voice.
    const bool can_apply =
        editor.selected && editor.preferences.portrait && editor.preferences.models && !editor.recovering();
    // Nested in the disabled block above. ImGui keeps items disabled while an outer block is, so
    // each condition alone is enough, and both blocks need their own EndDisabled.
    ImGui::BeginDisabled(!can_apply);
    bool apply = ImGui::Button("Apply persona");
    ui::trace::record_item(Kind::Button, "Apply persona");
    ImGui::EndDisabled();
    ImGui::EndDisabled();
    if (apply && can_apply && controls) {
        // The worker's flag of a take being recorded stops the render.
        auto recording = session.flags ? jobs::Flag(session.flags, &session.flags->recording)
                                       : std::make_shared<std::atomic<bool>>(false);
        // The flag handed over shares ownership of the whole flags object while pointing at its
        // recording member, so it stays valid as long as the render holds it. Without a session's
        // flags, a fresh flag that reads false takes its place.
        editor.apply(config_path, std::move(recording));
    }

    if (snapshot) {
        // Progress counts in thousandths: 250 fills a quarter of the bar.
        float fraction = float(snapshot->progress) / 1000.0f;
        // The empty text replaces the percentage ImGui would otherwise draw on the bar.
        ImGui::ProgressBar(fraction, ImVec2(-1, 0), "");
        ui::trace::record_item(Kind::Slider, fmt::format("progress {}", snapshot->progress));
        ui::muted(phase_line(snapshot->status));
        if (colored_button("Cancel render", ui::palette::kText)) editor.cancel_render();
    }
    if (!editor.status.empty()) ui::wrapped(editor.status, 13, ui::palette::kText);

    // The newest published result opens; the newest unfinished ones say why.
    auto newest_complete = std::find_if(editor.attempts.rbegin(), editor.attempts.rend(), [](const jobs::Job& j) {
        // The search runs from the back of the list, and a completed job without an output is
        // passed over, as there would be nothing to open.
        return j.status == jobs::Status::Complete && j.output;
    });
    if (newest_complete != editor.attempts.rend()) {
        if (colored_button("Open rendered video", ui::palette::kText)) {
            // The status line was drawn above, so this failure shows from the next frame.
            if (auto opened = paths::open_path(newest_complete->output->path); !opened)
                editor.status = fmt::format("Could not open the rendered video: {:#}", opened.error());
        }
        // Asks about the last item drawn, so this must stay right behind the button.
        if (ImGui::IsItemHovered()) ui::tooltip(newest_complete->output->path.native());
    }
    int shown = 0;
    for (auto it = editor.attempts.rbegin(); it != editor.attempts.rend() && shown < 3; ++it) {
        // Completed jobs are skipped without counting. If the second and fourth of five newest
        // attempts are complete, the first, third and fifth are shown.
        if (it->status == jobs::Status::Complete) continue;
        ui::wrapped(fmt::format("{}: {}", status_title(it->status), it->message.value_or("Use Apply persona to retry")), 13,
                    ui::palette::kText);
        ++shown;
    }
}

void VirodadaApp::show_presentation_rows() {
    if (!config.features.live_avatar) return;
    using avatar::PresentationMode;
    const bool idle = phase == phase::idle;
    const bool avatar_mode = config.presentation == PresentationMode::Avatar;
    // A copy, so the rows drawn do not depend on avatar_assets staying unchanged during the frame.
    auto rows = avatar_assets;
    // Empty when the avatar can be used for a take; otherwise the lines below say it is
    // unavailable.
    const auto block = avatar::rows::avatar_take_block(avatar_mode, rows, config.avatar_asset_id);

    // Does nothing for the mode already set or during a take. A real switch is saved at once and
    // ends any hold that was showing the original picture.
    auto switch_to = [&](PresentationMode mode) {
        if (config.presentation == mode || !idle) return;
        config.presentation = mode;
        save_config();
        if (camera_feed) camera_feed->show_original = false;
        effects_hold = {};
    };

    ui::add_space(8);
    ui::muted("Mode");
    ImGui::BeginDisabled(!idle);
    if (selectable(avatar_mode ? "Camera" : "✓ Camera", !avatar_mode)) switch_to(PresentationMode::Camera);
    ImGui::SameLine();
    if (selectable(avatar_mode ? "✓ Avatar" : "Avatar", avatar_mode)) switch_to(PresentationMode::Avatar);
    ImGui::EndDisabled();
    if (!idle) ui::muted("Frozen for this take");
    if (avatar_mode && !block) ui::muted("This take is generated");

    ui::add_space(4);
    ui::muted("Avatar");
    if (rows.empty()) ui::muted("No assets installed");
    ImGui::BeginDisabled(!idle);
    for (const auto& row : rows) {
        // An invalid asset is listed by its folder with the reason and cannot be chosen.
        if (row.kind == avatar::rows::AssetRow::Kind::Invalid) {
            ui::muted_wrapped(avatar::rows::AssetRow::dir_label(row.dir) + ": " + row.message);
            continue;
        }
        const bool chosen = config.avatar_asset_id == row.id;
        std::string text = (chosen ? "✓ " : "    ") + row.id;
        // A blocked asset shows its reason but can still be chosen; only invalid ones are kept
        // from selection.
        if (row.block_reason) text += ": " + *row.block_reason;
        // The folder keeps rows apart even when two assets carry the same id.
        ImGui::PushID(row.dir.c_str());
        // Clicking the chosen row again writes nothing to the configuration.
        if (selectable(text, chosen) && idle && !chosen) {
            config.avatar_asset_id = row.id;
            save_config();
        }
        ImGui::PopID();
    }
    ImGui::EndDisabled();
    if (avatar_mode && block) ui::muted("Avatar unavailable. Camera mode still records.");
    if (avatar_mode) {
        ui::add_space(4);
        // One result both disables the button and supplies the words under it, so they cannot
        // disagree.
        auto reason = avatar::calibration::calibration_unavailable_reason(true, idle, rows, config.avatar_asset_id);
        ImGui::BeginDisabled(reason.has_value());
        ui::action_button("Calibrate");
        ImGui::EndDisabled();
        if (reason) ui::muted_wrapped(*reason);
    }
}

}  // namespace virodada::app
