// The main panel. Draws nothing yet; the panel's own view replaces this file.

#include "app/app.hpp"

namespace virodada::app {

void VirodadaApp::show_setup(ImGuiContext&) {}

}  // namespace virodada::app
