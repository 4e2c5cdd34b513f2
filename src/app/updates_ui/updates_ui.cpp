#include "app/app.hpp"

namespace virodada::app {

bool VirodadaApp::has_update_rows() { return false; }

void VirodadaApp::update_rows() {}

}  // namespace virodada::app
