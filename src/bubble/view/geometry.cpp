/*
 * Works out the bubble's size and its top-left corner from the arguments alone, keeping no state.
 * Diameters are in interface points and display rectangles in screen points, so a diameter is
 * multiplied by the zoom before it is measured against a display.
 */
#include "bubble/view/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace virodada::bubble::view {

namespace {

// A display is usable when both its sides exceed one point.
bool usable(const std::optional<Area>& a) { return a && a->width > 1 && a->height > 1; }

// Zoom is used as a divisor, so zero, negative and non-finite values become 1.
float sane_zoom(float zoom) { return std::isfinite(zoom) && zoom > 0 ? zoom : 1.0f; }

}  // namespace

uint32_t physical_side(float side_pt, float scale, uint32_t max_side) {
    if (!std::isfinite(side_pt) || side_pt <= 0) side_pt = kSide;
    if (!std::isfinite(scale)) scale = 1;
    // Rounds up so the picture is not short of the view: 100.5 points at scale 1.5 is 150.75,
    // giving 151.
    const double px = std::ceil(double(side_pt) * std::max(double(scale), 1.0));
    // Clamped before the cast, because converting an out-of-range double to an integer is
    // undefined.
    return uint32_t(std::clamp(px, 1.0, double(std::max<uint32_t>(max_side, 1))));
}

float diameter(const std::optional<Area>& display, float zoom) {
    if (!usable(display)) return kSide;
    // A 300-point display at zoom 2 gives (300 - 24) / 2 = 138; at zoom 1, 276 is capped to 216.
    // The floor of 2 keeps tiny displays positive.
    return std::min(std::max(std::min(display->width, display->height) - 24.0f, 2.0f) / sane_zoom(zoom), kSide);
}

frame::Point first_position(const std::optional<Area>& display, float diameter, float zoom, Area screen) {
    if (usable(display)) {
        const float side = diameter * sane_zoom(zoom);
        // On a display too small for the gap, the corner stays at the left or top edge instead of
        // going outside.
        return {display->x + std::max(display->width - side - kEdgeGap, 0.0f),
                display->y + std::max(display->height - side - kEdgeGap, 0.0f)};
    }
    return {std::max(screen.x + screen.width - kSide - kEdgeGap, kScreenMargin),
            std::max(screen.y + screen.height - kSide - kEdgeGap, kScreenMargin)};
}

std::optional<frame::Point> first_placement(std::optional<float> saved_x, std::optional<float> saved_y,
                                            const std::optional<Area>& area, float zoom) {
    std::optional<frame::Point> candidate;
    if (saved_x && saved_y && std::isfinite(*saved_x) && std::isfinite(*saved_y)) candidate = frame::Point{*saved_x, *saved_y};
    if (!usable(area)) return candidate;
    const float side = sane_zoom(zoom) * diameter(area, zoom);
    // Touching an edge still counts as fitting.
    if (candidate && candidate->x >= area->x && candidate->y >= area->y &&
        candidate->x + side <= area->x + area->width && candidate->y + side <= area->y + area->height) {
        return candidate;
    }
    return frame::Point{area->x + std::max(area->width - side - kEdgeGap, 0.0f),
                        area->y + std::max(area->height - side - kEdgeGap, 0.0f)};
}

}  // namespace virodada::bubble::view
