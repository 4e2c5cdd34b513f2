#pragma once
// Where the camera bubble goes and how big it is: plain arithmetic over
// display rectangles in screen points, so the window code only draws.

#include <cstdint>
#include <optional>

#include "bubble/frame/frame.hpp"

namespace virodada::bubble::view {

// The bubble's largest diameter, in interface points.
inline constexpr float kSide = 216;
// A first place keeps this far from the display's right and bottom edges.
inline constexpr float kEdgeGap = 28;
// Without a display, at least this far from the screen's left and top.
inline constexpr float kScreenMargin = 12;

// A rectangle in screen points (top-left origin of the primary display).
struct Area {
    float x = 0, y = 0, width = 0, height = 0;
};

// The pixel side the effects worker should make for a view `side_pt` points
// wide at `scale` pixels per point, within what the renderer accepts. A side
// that is not a positive finite number stands for the bubble's own.
uint32_t physical_side(float side_pt, float scale, uint32_t max_side);

// The diameter in interface points: the bubble shrinks to fit a small
// display (12 points to spare on each side) and never grows past kSide.
float diameter(const std::optional<Area>& display, float zoom);

// The first top-left corner of a bubble `diameter` points wide: near the
// display's bottom-right corner, or near the screen's when there is no
// usable display.
frame::Point first_position(const std::optional<Area>& display, float diameter, float zoom, Area screen);

// The frame's first placement: the saved place when the bubble fits inside
// the capture area there, else the area's bottom-right corner; without a
// known area the saved place alone; none when neither is known.
std::optional<frame::Point> first_placement(std::optional<float> saved_x, std::optional<float> saved_y,
                                            const std::optional<Area>& area, float zoom);

}  // namespace virodada::bubble::view
