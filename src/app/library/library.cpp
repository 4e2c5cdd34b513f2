#include "app/app.hpp"

namespace virodada::app {

bool VirodadaApp::has_library() { return false; }

void VirodadaApp::show_library() {}

}  // namespace virodada::app
