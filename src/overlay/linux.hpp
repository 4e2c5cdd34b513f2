#pragma once
// Turns the application's floating windows (the recording HUD, the camera
// bubble, the capture-area guide), found by their titles, into overlays:
// placed and sized in the system's screen coordinates, transparent, on every
// desktop, above other windows at a chosen level, and movable by dragging a
// chosen region through one process-wide mouse filter.
//
// Window levels on X11. The window manager knows no numbered levels, so:
//   floating (the HUD normally)         -> _NET_WM_STATE_ABOVE
//   cover (the capture-area guide)      -> _NET_WM_STATE_ABOVE and _NET_WM_STATE_FULLSCREEN,
//                                          which the manager stacks over panels and docks
//                                          on the window's monitor
//   one above the cover (the HUD while  -> _NET_WM_STATE_ABOVE, not full-screen, and raised
//   the capture area is edited)            to the top of the stack after the cover
//   on all Spaces, full-screen auxiliary -> _NET_WM_STATE_STICKY and every desktop (with
//                                          skip-taskbar and skip-pager, as panels never show
//                                          in a task list)
// A window manager drops these when the window is withdrawn (the standard
// asks it to), and the floating windows are hidden between takes, so they
// are written on the window before each map and asked for again whenever
// the manager's record of a mapped window lacks them. The floating windows
// are utility windows, which stay out of the window switcher; the cover is
// a normal one, since managers make only those full-screen.
// The capture indicator is a window the manager never sees
// (override-redirect), which is how it covers a display outright.
//
// Everything does nothing off the main thread or when no visible window has
// the title.

#include <optional>
#include <string_view>

#include "overlay/geometry.hpp"

namespace virodada::desktop {
class Window;
}

namespace virodada::overlay::linux {

inline constexpr int kFloatingLevel = 3;
inline constexpr int kCoverLevel = 101;
inline constexpr int kAboveCoverLevel = 102;

// The first visible window of the application, in opening order, with this
// exact title.
desktop::Window* window(std::string_view title);
// The primary monitor's frame in root coordinates: the origin of the
// system's screen coordinates. None without a host or a primary monitor.
std::optional<RectF> primary_frame();
void cover_display(std::string_view title);
void raise_over_cover(std::string_view title, bool raise);
// The level last set on the window (0 when none was).
std::optional<int> level(std::string_view title);

void prepare(std::string_view title, std::optional<Vec2> top_left, Vec2 size);
// The same for a window that is not mapped yet: the place (the given one,
// else the one it had) is asked for as the program's own, so the manager
// puts the window there as it maps it.
void prepare_unmapped(desktop::Window& w, std::optional<Vec2> top_left, Vec2 size);
// Writes what the manager reads at the map, for a window about to be shown:
// at the level set last when it was shown before, else at `level`. Without
// `takes_focus` the manager is asked never to give the window the focus.
void before_map(desktop::Window& w, int level, bool takes_focus);
std::optional<Vec2> position(std::string_view title);
// `drag_region` is in interface points; `zoom` window points per interface point.
void configure(std::string_view title, Region drag_region, float zoom);
// The pointer is moving the window titled `title` by its drag region now,
// or has just let go and the window is not yet where the drag put it.
bool dragging(std::string_view title);

}  // namespace virodada::overlay::linux
