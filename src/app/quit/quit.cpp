// Quitting: one path for every way of asking, and a gate that keeps the
// window open until the work that matters has finished. It never gives up:
// a take being saved is worth the wait, and one that must end the program
// at once uses SIGKILL (the take is crash-safe).

#include <fmt/format.h>
#include <imgui.h>

#include "app/app.hpp"
#include "base/lines.hpp"
#include "linux_rt/linux_rt.hpp"
#include "ui/widgets.hpp"

namespace virodada::app {

namespace {
// How long the main queue turns between looks at the saving take.
constexpr std::chrono::milliseconds kDisplayLostTurn{10};
// Without its windows the program still waits for what a quit waits for,
// but not for ever: the writer's own minute to finish a take, and room for
// the index, the camera's join and the title work after it.
constexpr std::chrono::seconds kDisplayLostLimit{60 + 15};
}  // namespace

void VirodadaApp::request_quit() {
    if (quitting) return;
    quitting = true;
    naming.stop();
    title_setup.cancel->store(true);
    mic_test.reset();
    stream_page.close();
    aim.shutdown();
    ptz.reset();
    choose_folder = false;
    if (!quit_commands_sent) {
        quit_commands_sent = true;
        send(session::cmd::Stop{});
        send(session::cmd::Quit{});
    }
    // A take being stopped keeps its camera feed until it has been saved.
    if (phase != phase::idle) return;
    hand_over_camera_and_diag();
}

void VirodadaApp::terminate_requested() {
    // Another request while quitting changes nothing: the gate already waits.
    if (!quitting) presence.quit_requested() = true;
}

void VirodadaApp::display_lost() noexcept {
    // Xlib's callback: nothing may leave it, and it never returns.
    shielded("the quit after the X server was lost", [this] { quit_without_display(); });
}

void VirodadaApp::quit_without_display() {
    request_quit();
    // Nothing here draws or calls X: the connection is broken. The session
    // worker's events are read only for what the user must hear of.
    if (phase != phase::idle) line("virodada: saving the take before exit");
    const auto limit = std::chrono::steady_clock::now() + kDisplayLostLimit;
    bool handed_over = false;
    for (;;) {
        linux_rt::run_main_queue_for(kDisplayLostTurn);
        for (;;) {
            auto got = session.events.try_recv();
            if (got.status == RecvStatus::Empty) break;
            if (got.status == RecvStatus::Disconnected) {
                session_ended = true;
                break;
            }
            if (auto* saved = std::get_if<session::evt::Saved>(&*got.value)) {
                linef("virodada: saved {}", saved->stats.path.string());
                config.last_file = saved->stats.path;
            } else if (auto* failed = std::get_if<session::evt::Failed>(&*got.value)) {
                linef("virodada: the take {}: {}", failed->cut_short ? "was cut short" : "failed", failed->message);
            }
        }
        // The take's camera feed and diagnostics end on the clean-up
        // registry once the take has, as after any take.
        if (session_ended && !handed_over) {
            handed_over = true;
            hand_over_camera_and_diag();
        }
        if (work_finished()) break;
        if (std::chrono::steady_clock::now() >= limit) {
            line("virodada: gave up waiting for the work in progress to finish");
            break;
        }
    }
    on_exit();
}

bool VirodadaApp::work_finished() const {
    const bool session_finished = session_ended && cleanup.is_drained();
    const bool title_busy = naming.running() || title_setup.installing();
    const bool persona_busy = persona_editor && persona_editor->rendering();
    return session_finished && !title_busy && !persona_busy;
}

bool VirodadaApp::quit_gate(ImGuiContext&) {
    if (work_finished()) {
        platform_->close_root();
        return true;
    }
    platform_->refuse_close();
    platform_->request_repaint_after(std::chrono::milliseconds(10));
    if (!panel_visible) return false;
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings;
    if (ImGui::Begin("##finishing", nullptr, kFlags)) {
        ui::text(kFinishing, 15.f, ui::palette::kText);
    }
    ImGui::End();
    return false;
}

void VirodadaApp::on_exit() {
    save_config();
    if (persona_editor) persona_editor->cancel_render();
    speech_setup.cancel->store(true);
    title_setup.cancel->store(true);
    naming.stop();
    transcriber_probe.shutdown();
    send(session::cmd::Stop{});
    send(session::cmd::Quit{});
    transcript.shutdown();
}

void VirodadaApp::save_config() const {
    if (auto saved = config.save_to_inner(config_path, false); !saved) {
        linef("virodada: save config: {:#}", saved.error());
    }
}

}  // namespace virodada::app
