#pragma once
// Window-manager properties and shapes of our own windows on X11, by native
// window id, on the host's display (a desktop::Host must be open). No X11
// header leaks from here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace virodada::desktop::x11 {

// The EWMH states we use (_NET_WM_STATE_…).
enum class WmState { above, skip_taskbar, skip_pager, sticky, fullscreen };

// Adds or removes a state: as a request to the window manager while the
// window is mapped, in the window's own property while it is not (the
// manager reads that when the window is mapped).
void set_state(uint32_t window, WmState state, bool on);
// The states in the window's _NET_WM_STATE property now.
std::vector<WmState> states(uint32_t window);

// The window is mapped (viewable or not) as the server sees it now.
bool mapped(uint32_t window);

// What a window manager reads as it takes a window on at its map, and drops
// when the window is withdrawn: the standard asks a client to write it on
// the window before every map. A utility window stays out of the window
// switcher; one that takes no focus asks for none as it appears (a user
// time of 0) and takes no input from the manager (WM_HINTS).
enum class WindowType { normal, utility };
struct MapProperties {
    std::vector<WmState> states;
    bool all_desktops = false;
    WindowType type = WindowType::normal;
    bool takes_focus = true;
};
// On a window that is not mapped (does nothing on a mapped one).
void set_map_properties(uint32_t window, const MapProperties& properties);
// The window's _NET_WM_DESKTOP, kAllDesktops when it is on every desktop.
inline constexpr uint32_t kAllDesktops = 0xFFFFFFFF;
std::optional<uint32_t> desktop_of(uint32_t window);
// Asks the window manager to put the window on every desktop now.
void request_all_desktops(uint32_t window);
// The window's place, as the program asks for it (program- and
// user-specified position in its size hints), so that a manager keeps it
// there at the next map instead of placing the window itself.
void ask_position(uint32_t window, int x, int y);

// WM_CLASS's class part and _NET_WM_PID of any window.
std::optional<std::string> wm_class(uint32_t window);  // the class part
std::optional<int> pid_of(uint32_t window);

// Asks the window manager to activate a window (_NET_ACTIVE_WINDOW); the
// request is marked as the user's own, since it follows a shortcut or tray
// click the manager did not see.
void activate(uint32_t window);
std::optional<uint32_t> active_window();
// Whether the active window may have changed since the last call (the first
// call says yes). The root's _NET_ACTIVE_WINDOW is followed through the
// events the host reads anyway, so asking costs no request to the server.
bool active_window_may_have_changed();
// The managed client windows, in the manager's order (_NET_CLIENT_LIST).
std::vector<uint32_t> client_windows();
// A compositing manager runs on the default screen (it owns the screen's
// _NET_WM_CM_S selection), so a window's alpha blends with what lies behind
// it; without one, a window's pixels replace what lies behind.
bool compositing();
// Asks the compositor to blur what lies behind the whole window: KWin's
// _KDE_NET_WM_BLUR_BEHIND_REGION, whose empty region means all of it.
// Harmless where nothing reads it.
void ask_blur_behind(uint32_t window);
// A compositor blurs behind the windows that ask: KWin's blur effect, while
// it is loaded, announces its property on the root window.
bool blurs_behind();
// Whether the compositing manager or its blur may have come or gone since
// the last call (the first call says yes): its selection and the root's
// announcement are followed through the events the host reads anyway, so
// asking costs no request to the server.
bool blur_may_have_changed();
// Raises a window to the top of its stacking layer.
void raise(uint32_t window);
// The window belongs to `owner` (WM_TRANSIENT_FOR), or to none with 0:
// window managers keep it above its owner, in the owner's stacking layer
// (openbox, KWin and mutter lift it into a focused full-screen owner's),
// and the owner keeps the keyboard.
void set_transient_for(uint32_t window, uint32_t owner);

// SHAPE: the window's visible and clickable area is the ellipse inside its
// width × height; a ring of the given width along its edge; or its whole
// rectangle again.
void shape_ellipse(uint32_t window, int width, int height);
void shape_ring(uint32_t window, int width, int height, int ring);
void shape_clear(uint32_t window);
// The same from rectangles (x, y, width, height in window pixels): the window
// is there only inside them. None leaves nothing to see or click.
struct ShapeRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ShapeRect&) const = default;
};
void shape_rects(uint32_t window, const std::vector<ShapeRect>& rects);
// Clicks pass through the window to whatever lies under it (an empty input
// region), or are taken again.
void set_click_through(uint32_t window, bool through);

}  // namespace virodada::desktop::x11
