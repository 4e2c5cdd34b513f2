// The recording HUD and the display stepper. Draws nothing yet; the HUD's own
// view replaces this file.

#include "app/app.hpp"

namespace virodada::app {

void VirodadaApp::show_hud(ImGuiContext&) {}

void VirodadaApp::cycle_display(int) {}

void VirodadaApp::select_idle_display(size_t index) {
    if (index >= displays.size()) return;
    selected_display = index;
    config.last_display = displays[index].id;
}

void VirodadaApp::notice_unavailable_machine() {}

}  // namespace virodada::app
