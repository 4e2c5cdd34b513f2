#pragma once
// The capture-area guide: drawn over the whole display, it dims what is not
// recorded, outlines the area and lets the user move it and resize it from
// its corners (keeping the preset's shape), with a small tools panel.

#include <array>
#include <cstdint>
#include <vector>

#include "frame/framing.hpp"

struct ImFont;

namespace virodada::frame {

enum class GuideAction : uint8_t { None = 0, Confirm = 1, Cancel = 2 };

// How the guide looks. Dimmed: what is not recorded is darkened, which needs
// a window that blends with what lies behind it. Framed, for a desktop
// without compositing, where a window's pixels replace what lies behind: the
// area gets a solid frame, which moves it, and only the frame, the handles
// and the tools panel are drawn, so the window can be cut to them and the
// desktop shows everywhere else.
enum class GuideLook : uint8_t { dimmed, framed };

struct GuideDrawn {
    GuideAction action = GuideAction::None;
    // The framed look's drawn parts in the content's coordinates: what the
    // window is cut to. Empty for the dimmed look.
    std::vector<Rect> solid;
};

// Draws the guide into the current window for one frame and edits the crop
// of `framing` in place (never its preset or resolution). `content` is the
// window's content area in the toolkit's screen coordinates; it stands for
// the whole display. Main thread, inside the guide window's frame.
GuideDrawn guide_during(const Rect& content, Framing& framing, bool take_in_progress, GuideLook look);
inline GuideAction guide_during(const Rect& content, Framing& framing, bool take_in_progress) {
    return guide_during(content, framing, take_in_progress, GuideLook::dimmed).action;
}

// The widest line of the live tools panel in `font` (the current font when
// null).
float live_panel_size(const ImFont* font);

// The guide's geometry, in the units of the window rectangle R.
namespace guide {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

inline constexpr double kMoveInset = 12;
inline constexpr double kCornerReach = 12;
inline constexpr double kHandleReach = 6;
inline constexpr double kLivePushOut = 14;
inline constexpr double kOutlineWidth = 3;
inline constexpr double kMinHeightShare = 0.1;
inline constexpr double kPanelMargin = 14;
inline constexpr double kPanelRoom = 32;
inline constexpr double kPanelBeside = 16;
inline constexpr double kPanelTop = 24;
inline constexpr double kPanelFallbackBottom = 32;

// Corners in drawing and hit-test order.
enum Corner : int { TopLeft = 0, TopRight = 1, BottomRight = 2, BottomLeft = 3 };

// The framing's area placed in R.
Rect area_in(const Rect& window, const Framing& framing);
// The region that moves the area: the area shrunk by the inset.
Rect move_region(const Rect& area);
// The area translated by the pointer's movement, clamped so it stays in R.
Rect moved(const Rect& area, const Rect& window, double dx, double dy);
// A corner's point; during a take it sits outside the area, along the line
// from the centre through the corner.
Point corner_point(const Rect& area, int corner, bool live);
// A square of `reach` each way around a point, clamped to R.
Rect box_around(Point p, double reach, const Rect& window);
// The area after dragging one corner: the opposite corner stays, the shape
// is kept, and the size stays between the smallest height and what fits.
Rect corner_dragged(const Rect& area, int corner, const Rect& window, double dx, double dy);
// The crop that describes an area of R for the preset.
Crop crop_of(const Rect& area, const Rect& window, Frame frame);
// Four bands that cover R outside the area: left, right, top, bottom.
std::array<Rect, 4> dimming_bands(const Rect& area, const Rect& window);
// The outline's rectangle: inside the area when idle, outside during a take.
Rect outline_rect(const Rect& area, bool live);

// The framed look's frame: four bands (left, right, top, bottom) from the
// outline's inner edge to kFrameWidth outside the area, within R.
inline constexpr double kFrameWidth = 12;
std::array<Rect, 4> frame_bands(const Rect& area, const Rect& window, bool live);

enum class PanelPlace : uint8_t { Top, Left, Right, Above, Below, Fallback };

struct PanelAnchor {
    PanelPlace place = PanelPlace::Top;
    Point position;  // where the panel's pivot goes
    Point pivot;     // fractions of the panel's size
    bool operator==(const PanelAnchor&) const = default;
};

// Where the tools panel goes. During a take `panel_width` and `panel_height`
// are the panel's estimated size; the side with the most room that fits it
// wins, a later side on a tie.
PanelAnchor panel_anchor(const Rect& area, const Rect& window, bool live, double panel_width, double panel_height);

}  // namespace guide

}  // namespace virodada::frame
