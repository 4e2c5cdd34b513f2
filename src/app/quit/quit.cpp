// Quitting: one path for every way of asking, and a gate that keeps the
// window open until the work that matters has finished. It never gives up:
// a take being saved is worth the wait, and one that must end the program
// at once uses SIGKILL (the take is crash-safe).

#include <fmt/format.h>
#include <imgui.h>

#include "app/app.hpp"
#include "linux_rt/linux_rt.hpp"
#include "ui/widgets.hpp"

namespace virodada::app {

namespace {
// How long the main queue turns between looks at the saving take.
constexpr std::chrono::milliseconds kDisplayLostTurn{10};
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

void VirodadaApp::display_lost() {
    quitting = true;
    if (!quit_commands_sent) {
        quit_commands_sent = true;
        send(session::cmd::Stop{});
        send(session::cmd::Quit{});
    }
    // Nothing here draws or calls X: the connection is broken. The session
    // worker's events are read only for what the user must hear of.
    if (phase != phase::idle) fmt::print(stderr, "virodada: saving the take before exit\n");
    while (!session_ended) {
        linux_rt::run_main_queue_for(kDisplayLostTurn);
        for (;;) {
            auto got = session.events.try_recv();
            if (got.status == RecvStatus::Empty) break;
            if (got.status == RecvStatus::Disconnected) {
                session_ended = true;
                break;
            }
            if (auto* saved = std::get_if<session::evt::Saved>(&*got.value)) {
                fmt::print(stderr, "virodada: saved {}\n", saved->stats.path.string());
                config.last_file = saved->stats.path;
            } else if (auto* failed = std::get_if<session::evt::Failed>(&*got.value)) {
                fmt::print(stderr, "virodada: the take {}: {}\n", failed->cut_short ? "was cut short" : "failed",
                           failed->message);
            }
        }
    }
    save_config();
}

bool VirodadaApp::quit_gate(ImGuiContext&) {
    const bool session_finished = session_ended && cleanup.is_drained();
    const bool title_busy = naming.running() || title_setup.installing();
    const bool persona_busy = persona_editor && persona_editor->rendering();
    if (session_finished && !title_busy && !persona_busy) {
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
        fmt::print(stderr, "virodada: save config: {:#}\n", saved.error());
    }
}

}  // namespace virodada::app
