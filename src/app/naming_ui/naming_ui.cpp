// The "Automatic names" card of the Transcript page: the naming switch, the
// title model's state, and its install, verify, remove and Ollama controls.
// Every model operation runs on the setup worker; this only draws.

#include <imgui.h>

#include <thread>

#include "app/app.hpp"
#include "base/sys/sys.hpp"
#include "naming/model.hpp"
#include "naming/setup.hpp"
#include "platform/folder_dialog/folder_dialog.hpp"
#include "ui/trace.hpp"
#include "ui/widgets.hpp"

namespace virodada::app {

namespace {

namespace tsetup = naming::setup;
using Kind = tsetup::Request::Kind;

constexpr std::string_view kLicenseLabel = "Liquid AI LFM3-1.7B \u00b7 LFM Open License v1.0";
constexpr std::string_view kFormats =
    "Virodada's standalone runtime uses the pinned Q4_K_M GGUF. MLX and other formats can be reused through an "
    "already installed local Ollama LFM3 runtime.";

void label(std::string_view s) { ui::text(s, 13, ui::palette::kText); }

// Opens the file chooser and hands the wait for its answer to the worker.
void choose_existing(tsetup::Setup& s) {
    // The dialog moves into a shared_ptr so that the job's lambda can hold it. It is null when
    // opening failed, and the job then returns before touching it.
    auto dialog = platform::FolderDialog::open_file("Choose LFM3-1.7B Q4_K_M GGUF", "GGUF model", {"gguf"});
    auto shared = dialog ? std::make_shared<platform::FolderDialog>(std::move(*dialog)) : nullptr;
    auto closing = s.closing_flag();
    // An opening error is carried into the job and returned from there, so it ends the same way as
    // a failure of the install itself.
    std::optional<Error> failed;
    if (!dialog) failed = std::move(dialog.error());
    // The job holds s by reference, so s must outlive it.
    s.spawn(
        [&s, shared, closing, failed]() -> Result<void> {
            if (failed) return std::unexpected(*failed);
            for (;;) {
                // The closing flag is read before each poll, so a chooser still unanswered holds
                // the job back for about one 50 ms sleep after the flag is set.
                if (closing->load()) return fail("Model setup cancelled");
                if (auto answer = shared->poll()) {
                    auto chosen = TRY(std::move(*answer));
                    if (!chosen) return fail("Import cancelled");
                    return s.run({Kind::Install, *chosen}, {});
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        },
        {});
}

// Returns true only when a button changed n, here its ollama switch, so that the caller can pass
// it on. The model buttons just start jobs on s, whose progress and results come back through a
// later snapshot, and leave the return value alone.
bool controls(tsetup::Setup& s, naming::Settings& n, const tsetup::Snapshot& snap) {
    bool changed = false;
    if (n.ollama) {
        ui::muted("Ollama must be running. No model download is needed.");
        if (ui::action_button("Use Virodada's standalone model instead").clicked) {
            n.ollama = false;
            changed = true;
        }
    } else if (!s.has_own_model()) {
        // Nothing here can be downloaded, imported or verified: only Ollama
        // names recordings, and the words say so from the first frame, so
        // no click brings them in and moves what is below.
        ui::muted_wrapped(naming::model::kUnpinnedModel);
        if (snap.ollama && ui::action_button("Reuse installed Ollama LFM3 \u00b7 no download").clicked) {
            n.ollama = true;
            changed = true;
        }
    } else {
        if (snap.existing) {
            label(snap.existing->string());
            if (ui::action_button("Use existing GGUF \u00b7 verify and copy, no download").clicked) {
                s.start({Kind::Install, *snap.existing}, {});
            }
        }
        if (snap.ollama && ui::action_button("Reuse installed Ollama LFM3 \u00b7 no download").clicked) {
            n.ollama = true;
            changed = true;
        }
        ui::muted("1.10 GB download \u00b7 works offline after setup");
        if (ui::action_button(snap.installed ? "Repair title model" : "Download title model").clicked) {
            s.start({Kind::Install, std::nullopt}, {});
        }
        ImGui::SameLine();
        if (ui::action_button("Choose existing GGUF\u2026").clicked) choose_existing(s);
        if (snap.installed) {
            if (ui::action_button("Verify title model").clicked) s.start({Kind::Verify, std::nullopt}, {});
            ImGui::SameLine();
            if (ui::action_button("Remove title model").clicked) s.start({Kind::Remove, std::nullopt}, {});
        }
    }
    const bool details = ImGui::CollapsingHeader("Model details and license");
    ui::trace::record_item(ui::trace::Kind::Heading, "Model details and license", details);
    if (details) {
        label(kLicenseLabel);
        ImGui::PushTextWrapPos(0);
        label(kFormats);
        ImGui::PopTextWrapPos();
        ui::muted("Allow 2.3 GB free for setup or repair.");
        label(s.store().string());
        if (ui::quiet_button("Model source").clicked) {
            (void)sys::spawn_detached("xdg-open", {naming::model::source_page()});
        }
        ImGui::BeginChild("title-model-license", ImVec2(0, 180), true);
        const std::string_view text = naming::model::license_text();
        // Both ends are passed because a string_view need not be null-terminated, and the
        // unformatted call keeps a percent sign in the license from being read as a format.
        ImGui::TextUnformatted(text.data(), text.data() + text.size());
        ImGui::EndChild();
    }
    return changed;
}

}  // namespace

bool VirodadaApp::has_title_setup() { return true; }

bool VirodadaApp::title_setup_panel() {
    tsetup::Setup& s = *title_setup.setup;
    naming::Settings& n = config.naming;
    bool changed = false;
    ui::settings::section("Automatic names", "A descriptive title, with the original recording date.");
    // Without transcripts the switch is drawn disabled and n.enabled keeps its value, so the
    // choice is back when transcripts are turned on again.
    ImGui::BeginDisabled(!config.transcript);
    if (ui::setting_row("Name recordings for me", [&] { return ui::toggle(n.enabled); }).clicked) changed = true;
    ImGui::EndDisabled();
    if (!config.transcript) ui::muted("Enable transcripts to use automatic names.");

    // One snapshot serves the whole frame, so the status, the error and the buttons agree even
    // while the worker moves on. It is taken before the first inspection starts, so that frame
    // still draws the idle card.
    const tsetup::Snapshot snap = s.snapshot();
    // The flag lives in s, so the inspection starts from here once per setup object and not each
    // time the page is opened.
    if (!s.started && !snap.running) {
        s.started = true;
        s.start({Kind::Inspect, std::nullopt}, {});
    }
    // While a job runs only its progress and the cancel button are drawn, which keeps a second job
    // from being started here. The early return still hands back changed, so a click on the naming
    // switch is not lost.
    if (snap.running) {
        ui::muted(snap.text);
        if (snap.fraction) {
            ImGui::ProgressBar(*snap.fraction);
        } else {
            static constexpr const char* kSpin[] = {"|", "/", "-", "\\"};
            // Eight steps a second over four glyphs: at 1.3 s, int(10.4) is 10 and 10 % 4 is 2,
            // which shows the dash.
            ui::muted(kSpin[int(ImGui::GetTime() * 8) % 4]);
        }
        if (ui::action_button("Cancel title model setup").clicked) s.cancel();
        // The worker's progress shows without input events.
        platform().request_repaint_after(std::chrono::milliseconds(100));
        return changed;
    }
    // Ollama is tested first, so it decides the line even when a local model is installed too.
    const std::string_view status = n.ollama        ? "LFM3 \u00b7 using your local Ollama"
                                    : snap.installed ? "LFM3 \u00b7 ready on this device"
                                    : s.has_own_model() ? "Set up the title model to get started"
                                                        : "Names need Ollama with LFM3";
    ui::settings::status(status, n.ollama || snap.installed);
    // An error can be long: wrapped at the card's edge. A build without a
    // model of its own says so below, once.
    if (snap.failed && !(snap.text == naming::model::kUnpinnedModel && !s.has_own_model()))
        ui::muted_wrapped(snap.text);
    if (snap.installed || n.ollama) {
        // With a working choice in place the controls hide behind a header and run only while it
        // is open; otherwise they are shown directly as the next step.
        if (ImGui::CollapsingHeader("Manage title model")) changed |= controls(s, n, snap);
    } else {
        changed |= controls(s, n, snap);
    }
    return changed;
}

}  // namespace virodada::app
