// The transcript card of the Recordings tab and the transcript guidance of
// the Transcript settings page, with the transcript state they read.

#include <imgui.h>

#include <fmt/format.h>

#include "app/app.hpp"
#include "recordings/names.hpp"
#include "transcript/model_setup/model_setup.hpp"
#include "transcript/render/render.hpp"
#include "ui/widgets.hpp"

namespace virodada::app {

namespace {

namespace preflight = transcript::preflight;
using transcript::manifest::Status;

// Shown when a retry or cancel could not be handed to the worker; the next one that is handed over
// clears it.
constexpr std::string_view kWorkerGone = "Transcript worker is unavailable. Restart Virodada to try again.";

// An action button that does nothing while `enabled` is false.
bool button(std::string_view label, bool enabled = true) {
    ImGui::BeginDisabled(!enabled);
    const bool clicked = ui::action_button(label).clicked;
    ImGui::EndDisabled();
    return clicked && enabled;
}

}  // namespace

// Passes the optional itself, so the case of no transcript is left to the view's own wording,
// unlike the functions below, which return early on it.
std::string VirodadaApp::transcript_line() const { return transcript::view::line(last_transcript); }

// An empty result means there is no transcript or no path came back for that suffix; the card
// greys out the matching button on it.
std::optional<fs::path> VirodadaApp::transcript_file(std::string_view suffix) const {
    if (!last_transcript) return std::nullopt;
    return transcript::view::file(*last_transcript, suffix);
}

// True sends a retry, false a cancel, both naming the job by id and path. The status is not
// touched here: a successful send only means the command was handed over, so the card keeps its
// old buttons until last_transcript changes.
void VirodadaApp::send_transcript_action(bool retry) {
    if (!last_transcript) return;
    const auto& v = *last_transcript;
    const bool sent = retry ? transcript.send(transcript::cmd::Retry{v.job_id, v.path})
                            : transcript.send(transcript::cmd::Cancel{v.job_id, v.path});
    transcript_notice = sent ? std::string() : std::string(kWorkerGone);
}

bool VirodadaApp::has_transcript_views() { return true; }

void VirodadaApp::transcript_actions() {
    if (!last_transcript) return;
    const services::TranscriptView view = *last_transcript;
    ui::muted(fmt::format("Transcript for {}", library.names_of(view.path).display));
    ui::muted(transcript_line());
    if (!transcript_notice.empty()) ui::muted_wrapped(transcript_notice);
    switch (view.status) {
        case Status::queued:
        case Status::decoding:
        case Status::transcribing:
            if (button("Cancel")) send_transcript_action(false);
            break;
        case Status::complete: {
            // Looked up on every frame, each on its own: with a .txt but no .vtt, "Open
            // transcript" works while "Open captions" is greyed out.
            const auto txt = transcript_file(".txt");
            const auto jsonl = transcript_file(".transcript.jsonl");
            const auto vtt = transcript_file(".vtt");
            if (button("Open transcript", txt.has_value())) {
                if (auto opened = platform().open_path(*txt); !opened)
                    recordings_status = fmt::format("Could not open transcript: {:#}", opened.error());
            }
            ImGui::SameLine();
            // The text is rendered from the .jsonl, not taken from the .txt, so copying does not
            // depend on the .txt. The file is read only on the click.
            if (button("Copy text", jsonl.has_value())) {
                auto read = transcript::render::read_jsonl(*jsonl);
                if (read) {
                    ImGui::SetClipboardText(transcript::render::to_text(read->second, false).c_str());
                } else {
                    recordings_status = fmt::format("Could not copy transcript: {:#}", read.error());
                }
            }
            ImGui::SameLine();
            if (button("Open captions", vtt.has_value())) {
                if (auto opened = platform().open_path(*vtt); !opened)
                    recordings_status = fmt::format("Could not open captions: {:#}", opened.error());
            }
            break;
        }
        case Status::failed:
        case Status::cancelled:
        case Status::interrupted: {
            auto snap = transcriber_probe.snapshot();
            // With no probe result yet, the readiness passed on is false. The button comes second
            // in the condition, so when a retry is refused it is not drawn at all, rather than
            // drawn disabled.
            if (transcript::view::can_retry(view, snap && preflight::is_ready(*snap)) && button("Retry")) {
                send_transcript_action(true);
            }
            break;
        }
        default: break;
    }
}

void VirodadaApp::transcript_guidance() {
    if (!config.transcript) {
        speech_setup.show_pending();
        return;
    }
    const bool builtin = !config.transcriber_path.has_value();
    if (builtin) {
        ui::add_space(8);
        // Drawn before the snapshot is looked at, so model setup shows even while there is no
        // probe result. When it returns true, the transcriber is probed again.
        if (speech_setup.show(model_setup::default_store())) probe_transcriber();
    }
    auto snap = transcriber_probe.snapshot();
    if (!snap) return;
    // Points into what snap holds, so snap must stay alive and unchanged as long as missing is
    // used.
    const auto* missing = std::get_if<preflight::ready::ModelMissing>(&*snap);
    if (builtin) {
        if (preflight::is_ready(*snap)) {
            ui::muted("Transcripts ready · audio stays on this device");
        } else if (missing) {
            ui::muted("Finish model setup to make transcripts. Recording is available now.");
        } else {
            ui::muted_wrapped(preflight::line(*snap));
        }
        // Offered here whatever the result, even when ready; with a transcriber path set, a ready
        // result returns before its button. The setup message is cleared so that an old one does
        // not stand beside the new result.
        if (button("Check again")) {
            speech_setup.clear_message();
            probe_transcriber();
        }
        return;
    }
    if (preflight::is_ready(*snap)) return;
    ui::add_space(4);
    ui::muted_wrapped(preflight::line(*snap));
    if (missing) {
        ImGui::PushTextWrapPos(0);
        ui::text(missing->command, 12.f, ui::palette::kText);
        ImGui::PopTextWrapPos();
        if (button("Copy command")) ImGui::SetClipboardText(missing->command.c_str());
        // Puts "Check again" beside "Copy command"; when no model is missing, it gets a line of
        // its own.
        ImGui::SameLine();
    }
    if (button("Check again")) probe_transcriber();
}

}  // namespace virodada::app
