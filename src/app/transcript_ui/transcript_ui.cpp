#include "app/app.hpp"

namespace virodada::app {

bool VirodadaApp::has_transcript_views() { return false; }

void VirodadaApp::transcript_actions() {}

void VirodadaApp::transcript_guidance() {}

}  // namespace virodada::app
