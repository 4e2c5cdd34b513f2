#pragma once
// The application's floating windows (the recording HUD, the capture-area
// guide) as the views see them: each is drawn for one frame inside the root
// window's frame, by title, and a window that a frame of the root window
// did not draw is hidden when that frame ends, so a view shows exactly while
// it is drawn. The overlay operations on those windows (placement, drag
// area, level) go through the same interface, so views run over a fake.
//
// The frame loop repaints the root window whenever one of these windows
// is due: they are only ever drawn from inside the root's frame.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "overlay/geometry.hpp"

namespace virodada::app::viewport {

enum class Level { floating, cover, above_cover };

struct Spec {
    std::string_view title;
    overlay::Vec2 size;  // points of the toolkit
    bool transparent = true;
    bool always_on_top = true;
    // A window the user moves, resizes and closes through the window
    // manager's frame (the settings window); the floating ones have none.
    bool decorated = false;
    std::optional<overlay::Vec2> min_size;
    // Only the circle inside the window is there: its corners show what
    // lies behind and let clicks through (the camera bubble).
    bool round = false;
    // Only these rectangles (toolkit points from the window's top-left) are
    // there: elsewhere what lies behind shows and takes the clicks. For a
    // desktop whose windows cannot blend with what lies behind them.
    std::optional<std::vector<overlay::RectF>> shape;
    // Asks for the keyboard focus each time the window is shown, so that
    // its keys reach it.
    bool takes_keyboard = false;
    // The window is never given the keyboard focus, neither as it appears
    // nor when clicked (the bubble, which reads no keys). Others may be, as
    // the desktop decides; on a Wayland desktop that focus is what lets
    // XWayland hear the shortcuts during a take.
    bool never_focused = false;
    // A floating window: above others at this level when it appears (and at
    // the level set last when it appears again), on every desktop, out of
    // task lists and the window switcher.
    std::optional<Level> overlay;
};

class Viewports {
public:
    virtual ~Viewports() = default;

    // Opens the window when missing, shows it, and draws `contents` into a
    // borderless, background-less region covering it, for one frame.
    virtual void show(const Spec& spec, const std::function<void()>& contents) = 0;
    // Opens the window when missing without showing it: from then on it is
    // among the desktop's windows (a capture that leaves ours out lists it
    // before it first appears).
    virtual void open_hidden(const Spec& spec) { (void)spec; }

    // The overlay's native operations, in the system's screen points. A
    // placement and size take effect as the window is next shown.
    virtual void prepare(std::string_view title, std::optional<overlay::Vec2> top_left, overlay::Vec2 size) = 0;
    virtual void configure(std::string_view title, overlay::Region drag_region, float zoom) = 0;
    virtual void set_level(std::string_view title, Level level) = 0;
    virtual std::optional<overlay::Vec2> position(std::string_view title) = 0;
    // The pointer holds the window's drag area down.
    virtual bool dragging(std::string_view title) = 0;
    // The height of the monitor the window titled `title` is on.
    virtual std::optional<float> monitor_height(std::string_view title) = 0;

    // The window manager's close button of a decorated window was used since
    // the last call.
    virtual bool take_close_request(std::string_view) { return false; }
    // Out of the minimised state, in front and focused.
    virtual void bring_forward(std::string_view) {}
    // The window's X11 id, for a dialog to belong to; none while it is not open.
    virtual std::optional<uint32_t> native_id(std::string_view) { return std::nullopt; }
    // A translucent window blends with what lies behind it: a compositing
    // manager runs. Without one its pixels replace what lies behind.
    virtual bool composited() { return true; }
};

// The desktop host's windows and the overlay helpers.
std::shared_ptr<Viewports> desktop();

// A key press in the current window's context, through the backend's key map.
inline bool key_pressed(ImGuiKey key, bool repeat) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), repeat); }

// Escape pressed in the current window's context: a drop-down or menu open
// there is closed first, the innermost one, and the press is spent on it.
// True when Escape was pressed with none open, for the window to act on.
bool escape_for_window();

// The viewports held in `slot`, the desktop's when none were given.
inline Viewports& of(std::shared_ptr<Viewports>& slot) {
    if (!slot) slot = desktop();
    return *slot;
}

}  // namespace virodada::app::viewport
