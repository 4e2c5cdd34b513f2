#pragma once
// The arithmetic of the overlay helpers, apart from any window so it can be
// checked by itself. Positions are points with y growing downwards; X11 root
// coordinates already run that way, so the system's screen coordinates are
// root coordinates measured from the primary monitor's top-left corner.

#include <limits>
#include <optional>
#include <string>

namespace virodada::overlay {

struct Vec2 {
    float x = 0, y = 0;
    bool operator==(const Vec2&) const = default;
};

struct RectF {
    float x = 0, y = 0, width = 0, height = 0;  // top-left corner and size
    bool operator==(const RectF&) const = default;
};

// A drag region in window points from the window's top-left corner; edges
// count as inside. The empty region (left > right) holds no point.
struct Region {
    float left = 0, top = 0, right = 0, bottom = 0;

    static Region empty() {
        constexpr float inf = std::numeric_limits<float>::infinity();
        return {inf, inf, -inf, -inf};
    }
    Region scaled(float zoom) const { return {left * zoom, top * zoom, right * zoom, bottom * zoom}; }
    bool contains(Vec2 p) const { return left <= p.x && p.x <= right && top <= p.y && p.y <= bottom; }
};

// What `prepare` does to a window: a new size, a new top-left corner (root
// coordinates), either, both or neither.
struct PrepareStep {
    std::optional<Vec2> size;
    std::optional<Vec2> top_left;
    bool operator==(const PrepareStep&) const = default;
};

// `frame` is the window now (root coordinates), `want` its size, `at` the
// asked top-left corner in the system's coordinates; `primary` the primary
// monitor and `visible` the work area of the window's monitor (root
// coordinates), each absent when there is none.
PrepareStep plan_prepare(RectF frame, Vec2 want, std::optional<Vec2> at, std::optional<RectF> primary,
                         std::optional<RectF> visible);

// A window's top-left corner in the system's coordinates.
std::optional<Vec2> system_position(RectF frame, std::optional<RectF> primary);

// Where a dragged window goes: it follows the pointer with the grab offset kept.
inline Vec2 drag_origin(Vec2 pointer, Vec2 start_pointer, Vec2 start_origin) {
    return {pointer.x + start_origin.x - start_pointer.x, pointer.y + start_origin.y - start_pointer.y};
}

// The diagnostic forms: "[x y]" with one decimal each, and a frame as
// "CGRect { origin: CGPoint { x: …, y: … }, size: CGSize { width: …, height: … } }"
// with each number the shortest text that reads back to it, with at least
// one digit after the point.
std::string point_text(Vec2 p);
std::string frame_text(RectF r);

}  // namespace virodada::overlay
