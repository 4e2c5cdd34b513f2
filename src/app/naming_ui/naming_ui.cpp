#include "app/app.hpp"

namespace virodada::app {

bool VirodadaApp::has_title_setup() { return false; }

bool VirodadaApp::title_setup_panel() { return false; }

}  // namespace virodada::app
