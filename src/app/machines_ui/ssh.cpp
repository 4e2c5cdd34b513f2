#include "app/app.hpp"

namespace virodada::app {

bool VirodadaApp::has_ssh_machines() { return false; }

void VirodadaApp::ssh_machines_section() {}

}  // namespace virodada::app
