#include "app/app.hpp"

namespace virodada::app {

// The settings window. Nothing is drawn until it is built; closing only
// clears the flag.
void VirodadaApp::show_settings(ImGuiContext&) {}

void VirodadaApp::close_settings() { settings_open = false; }

}  // namespace virodada::app
