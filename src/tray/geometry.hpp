#pragma once
// Where the clicked tray icon is.

namespace virodada::tray::geometry {

// Screen points, origin at the top left of the main display.
struct IconRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const IconRect&) const = default;
};

}  // namespace virodada::tray::geometry
