// The capture-area guide. Shows nothing yet; the guide's own view replaces
// this file.

#include "app/app.hpp"

namespace virodada::app {

void VirodadaApp::show_crop_guide(ImGuiContext&) {}

std::optional<displays::Display> VirodadaApp::capture_area() const { return std::nullopt; }

crop_guide::AreaLock VirodadaApp::area_lock() const { return crop_guide::AreaLock::not_applicable; }

void VirodadaApp::edit_crop() { crop_editor.reset(); }

void VirodadaApp::lock_area() {
    if (crop_editor) crop_editor->locked = true;
}

}  // namespace virodada::app
