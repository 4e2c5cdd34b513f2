#include "app/app.hpp"

namespace virodada::app {

bool VirodadaApp::has_persona_views() { return false; }

void VirodadaApp::show_persona() {}

void VirodadaApp::show_presentation_rows() {}

}  // namespace virodada::app
