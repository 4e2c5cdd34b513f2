// The zoom row of the selected camera: only while the pan/tilt/zoom control
// has that very camera open and knows a zoom range for it.

#include <algorithm>

#include "app/app.hpp"
#include "ui/widgets.hpp"

namespace virodada::app {

void VirodadaApp::show_zoom() {
    const auto camera = selected_camera();
    if (!camera) return;
    auto& gate = ptz.control.gate;
    const auto& device = gate.device();
    if (!device || device->camera != camera->id || device->usb != camera->usb) return;
    if (!gate.caps() || !gate.caps()->zoom) return;
    const aim::Zoom range = *gate.caps()->zoom;
    if (range.min >= range.max) return;
    int value = gate.wanted_zoom().value_or(gate.zoom_current().value_or(range.def));
    value = std::clamp(value, range.min, range.max);
    if (ui::zoom_row(value, range.min, range.max).changed && gate.wanted_zoom() != value) gate.set_wanted_zoom(value);
}

}  // namespace virodada::app
