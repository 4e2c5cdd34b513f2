#include "overlay/geometry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace virodada::overlay {

namespace {

// Sizes within half a point of the wanted one count as unchanged, so a
// window is not resized back and forth by rounding.
constexpr float kSizeSlack = 0.5f;

std::string shortest(double v) {
    std::string s = fmt::format("{}", v);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

PrepareStep plan_prepare(RectF frame, Vec2 want, std::optional<Vec2> at, std::optional<RectF> primary,
                         std::optional<RectF> visible) {
    PrepareStep step;
    bool resized = std::fabs(frame.width - want.x) > kSizeSlack || std::fabs(frame.height - want.y) > kSizeSlack;
    if (resized) step.size = want;
    if (at) {
        // A window already there is not asked to move: a move to where it
        // is still goes through the window manager, and a compositing one
        // may paint the whole window again for it.
        const Vec2 to = primary ? Vec2{primary->x + at->x, primary->y + at->y} : Vec2{frame.x, frame.y};
        if (std::fabs(frame.x - to.x) > kSizeSlack || std::fabs(frame.y - to.y) > kSizeSlack) step.top_left = to;
        return step;
    }
    if (!resized || !visible) return step;
    // Keep the old top-left corner, pulled back inside the work area; where
    // the window is larger than the area, its top and left edges win.
    float left = std::clamp(frame.x, visible->x, std::max(visible->x, visible->x + visible->width - want.x));
    float top = std::clamp(frame.y, visible->y, std::max(visible->y, visible->y + visible->height - want.y));
    step.top_left = Vec2{left, top};
    return step;
}

std::optional<Vec2> system_position(RectF frame, std::optional<RectF> primary) {
    if (!primary) return std::nullopt;
    return Vec2{frame.x - primary->x, frame.y - primary->y};
}

std::string point_text(Vec2 p) { return fmt::format("[{:.1f} {:.1f}]", p.x, p.y); }

std::string frame_text(RectF r) {
    return fmt::format("CGRect {{ origin: CGPoint {{ x: {}, y: {} }}, size: CGSize {{ width: {}, height: {} }} }}",
                       shortest(r.x), shortest(r.y), shortest(r.width), shortest(r.height));
}

}  // namespace virodada::overlay
