/*
 * Turns a placement request into a screen point for the main panel. The request and the pointer or
 * icon give a candidate, which is then tested against the connected displays and swapped for a
 * corner of the primary display if too little of the panel would show. The display holding the
 * final point is looked up last. The tray click decision is separate and only compares the
 * displays under the icon and the panel. Points, sizes and display bounds must share one
 * coordinate space, with y growing downwards.
 */
#include "app/placement/placement.hpp"

#include <algorithm>
#include <cmath>

namespace virodada::app::placement {

namespace {

constexpr float kPanelWidth = 380, kPanelHeight = 560;
constexpr float kMargin = 12;      // kept between the panel and a display's edge
constexpr float kTopOffset = 28;   // below the top edge, clear of a top panel
constexpr float kIconGap = 6;      // between the icon and the panel under it
constexpr float kAboveGap = 8;     // between a point-sized anchor and the panel above it
constexpr float kMinVisible = 32;  // of the panel a display must show, both ways

bool usable(const displays::Display& d) { return d.width > 1 && d.height > 1; }

// Right and bottom edges are excluded, so neighbours do not both claim a shared edge: with
// displays spanning 0 to 1920 and 1920 to 3840, x = 1920 belongs to the second.
bool contains(const displays::Display& d, Point p) {
    return d.x <= p.x && p.x < d.x + d.width && d.y <= p.y && p.y < d.y + d.height;
}

// The right margin comes from the clamp. On a 1920 by 1080 display at the origin, a 380 by 560
// panel starts at x = 1540 and is moved to 1528, with y = 28.
Point top_right(const displays::Display& d, Size size) {
    return clamp_panel_in_display(d, {d.x + std::max(d.width - size.width, kMargin), d.y + kTopOffset}, size);
}

}  // namespace

Size panel_size(float zoom) { return {kPanelWidth * zoom, kPanelHeight * zoom}; }

Point clamp_panel_in_display(const displays::Display& d, Point p, Size size) {
    if (!usable(d)) return p;
    // The upper limit never drops below the lower one, which std::clamp requires. A panel too big
    // for the display therefore sits at the top-left margin and runs over the other side: a width
    // of 300 gives -92, raised to 12.
    const float max_x = std::max(d.x + d.width - size.width - kMargin, d.x + kMargin);
    const float max_y = std::max(d.y + d.height - size.height - kMargin, d.y + kMargin);
    return {std::clamp(p.x, d.x + kMargin, max_x), std::clamp(p.y, d.y + kMargin, max_y)};
}

const displays::Display* display_containing(const std::vector<displays::Display>& local, Point p) {
    for (const auto& d : local) {
        if (usable(d) && contains(d, p)) return &d;
    }
    return nullptr;
}

Point fallback_point(const std::vector<displays::Display>& local, Size size) {
    if (local.empty()) return {24, 28};
    auto primary = std::find_if(local.begin(), local.end(), [](const auto& d) { return d.primary; });
    const auto& d = primary != local.end() ? *primary : local.front();
    // A primary display that is too small ends the search here; the other displays are not tried.
    if (!usable(d)) return {24, 28};
    return top_right(d, size);
}

std::optional<Point> at_pointer(const std::vector<displays::Display>& local, std::optional<Point> pointer,
                                Size size) {
    if (!pointer || local.empty()) return std::nullopt;
    const displays::Display* d = display_containing(local, *pointer);
    if (!d) {
        // Unlike fallback_point, this wants a primary display that is also usable, and gives no
        // placement without one.
        auto primary = std::find_if(local.begin(), local.end(), [](const auto& e) { return e.primary && usable(e); });
        if (primary == local.end()) return std::nullopt;
        d = &*primary;
    }
    return top_right(*d, size);
}

Point under_icon(const std::vector<displays::Display>& local, const tray::geometry::IconRect& icon, Size size) {
    // The toolkit's points are 32-bit.
    const float x = static_cast<float>(icon.x), y = static_cast<float>(icon.y);
    const float w = static_cast<float>(icon.width), h = static_cast<float>(icon.height);
    // Right edges line up under a real icon: x = 1000 and width 24 put a 380 wide panel at 644.
    Point candidate = (w >= 1 && h >= 1) ? Point{x + w - size.width, y + h + kIconGap}
                                         : Point{x - size.width / 2, y - size.height - kAboveGap};
    // When no display holds the icon's centre, the candidate goes out unclamped and checked
    // decides.
    if (const auto* d = display_containing(local, {x + w / 2, y + h / 2})) {
        candidate = clamp_panel_in_display(*d, candidate, size);
    }
    return candidate;
}

Point checked(const std::vector<displays::Display>& local, Point c, Size size) {
    if (!std::isfinite(c.x) || !std::isfinite(c.y)) return fallback_point(local, size);
    bool any_usable = false;
    for (const auto& d : local) {
        if (!usable(d)) continue;
        any_usable = true;
        // The overlap along one axis, negative when the two lie apart. A panel at x = 1900 on a
        // 1920 wide display shows only 20 points and fails.
        const float across = std::min(d.x + d.width, c.x + size.width) - std::max(d.x, c.x);
        const float down = std::min(d.y + d.height, c.y + size.height) - std::max(d.y, c.y);
        if (across >= kMinVisible && down >= kMinVisible) return c;
    }
    // Without a usable display there is nothing to judge by, so a finite candidate stands.
    return any_usable ? fallback_point(local, size) : c;
}

Toggle on_click(const std::vector<displays::Display>& local, std::optional<tray::geometry::IconRect> icon,
                std::optional<Rect> panel, bool visible, bool frontmost) {
    const displays::Display* icon_display = nullptr;
    if (icon) {
        icon_display = display_containing(
            local, {static_cast<float>(icon->x + icon->width / 2), static_cast<float>(icon->y + icon->height / 2)});
    }
    const displays::Display* panel_display =
        panel ? display_containing(local, {panel->x + panel->width / 2, panel->y + panel->height / 2}) : nullptr;
    const bool undetermined = !icon_display || !panel_display;
    const bool same = !undetermined && icon_display->id == panel_display->id;
    return visible && frontmost && (same || undetermined) ? Toggle::hide : Toggle::show;
}

std::optional<Placed> place(Request request, const std::vector<displays::Display>& local,
                            std::optional<tray::geometry::IconRect> icon, std::optional<Point> pointer,
                            float zoom) {
    const Size size = panel_size(zoom);
    // Also guarantees that the under_icon case below has an icon to dereference.
    if (request == Request::under_icon && !icon) request = Request::at_pointer;
    std::optional<Point> candidate;
    switch (request) {
        case Request::none:
            return std::nullopt;
        case Request::at_pointer:
            candidate = at_pointer(local, pointer, size);
            break;
        case Request::under_icon:
            candidate = under_icon(local, *icon, size);
            break;
    }
    if (!candidate) return std::nullopt;
    Placed placed{checked(local, *candidate, size), std::nullopt};
    // Goes by the panel's top-left point, so a panel accepted with that corner off every display
    // gets no id.
    if (const auto* d = display_containing(local, placed.point)) placed.display_id = d->id;
    return placed;
}

}  // namespace virodada::app::placement
