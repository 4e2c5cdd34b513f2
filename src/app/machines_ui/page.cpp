#include "app/app.hpp"

namespace virodada::app {

bool VirodadaApp::has_machines_page() { return false; }

void VirodadaApp::machine_settings() {}

}  // namespace virodada::app
