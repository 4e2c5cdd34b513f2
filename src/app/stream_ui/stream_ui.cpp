#include "app/app.hpp"

namespace virodada::app {

bool VirodadaApp::has_stream_page() { return false; }

void VirodadaApp::stream_settings() {}

}  // namespace virodada::app
