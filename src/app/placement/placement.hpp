#pragma once
// Where the main panel is placed: at the top-right corner of the display
// under the pointer, or right under the clicked tray icon, always kept on a
// display. Pure rules; the application reads the pointer and moves the window.

#include <optional>
#include <string>
#include <vector>

#include "displays/displays.hpp"
#include "tray/geometry.hpp"

namespace virodada::app::placement {

struct Point {
    float x = 0, y = 0;
    bool operator==(const Point&) const = default;
};
struct Size {
    float width = 0, height = 0;
};

enum class Request { none, under_icon, at_pointer };

// The panel's size at the toolkit's zoom factor.
Size panel_size(float zoom);

// The point moved so the panel keeps 12 points inside the display; a display
// whose sides are not over 1 point leaves it unchanged.
Point clamp_panel_in_display(const displays::Display& display, Point point, Size size);

// The first display (sides over 1 point) holding the point.
const displays::Display* display_containing(const std::vector<displays::Display>& local, Point point);

// The top-right corner of the first primary display (else the first one),
// or (24, 28) without displays.
Point fallback_point(const std::vector<displays::Display>& local, Size size);

// The top-right corner of the display under the pointer (else the primary
// one); none when there is no pointer or no display to place on.
std::optional<Point> at_pointer(const std::vector<displays::Display>& local, std::optional<Point> pointer,
                                Size size);

// Right-aligned 6 points under the icon, or centred above a point-sized one,
// clamped into the icon's display; not yet checked against the displays.
Point under_icon(const std::vector<displays::Display>& local, const tray::geometry::IconRect& icon, Size size);

// The candidate when it is finite and some display shows at least 32 points
// of the panel both across and down; otherwise the fallback.
Point checked(const std::vector<displays::Display>& local, Point candidate, Size size);

// What a click on the tray icon does with the panel.
enum class Toggle { show, hide };

struct Rect {
    float x = 0, y = 0, width = 0, height = 0;
};

// Hides the panel when it is visible and in front and sits on the clicked
// icon's display, or when either display cannot be told; otherwise shows it
// (under the icon, which also brings it over from another display).
Toggle on_click(const std::vector<displays::Display>& local, std::optional<tray::geometry::IconRect> icon,
                std::optional<Rect> panel, bool visible, bool frontmost);

struct Placed {
    Point point;                            // the panel's outer top-left, screen points
    std::optional<std::string> display_id;  // the display holding it, to select
};

// One placement as asked. Under the icon without an icon rectangle falls back
// to the pointer placement, so a request never stays pending for an icon that
// may never be clicked. None when nothing is to be moved.
std::optional<Placed> place(Request request, const std::vector<displays::Display>& local,
                            std::optional<tray::geometry::IconRect> icon, std::optional<Point> pointer,
                            float zoom);

}  // namespace virodada::app::placement
