#pragma once
// The viewport host: native windows drawn with Dear ImGui. Debian's ImGui has
// no multi-viewport support, so every native window is a GLFW window with an
// ImGui context of its own; all contexts share one font atlas, and all GL
// contexts share one object group (shaders, buffers, the font texture) with
// a hidden window the host opens first. Events are routed by our own GLFW
// callbacks to the context of the window they arrived at.
//
// Each window keeps its own repaint deadline; the host's wait sleeps until
// the nearest one or an event. Everything here runs on the main thread.
// No GLFW, X11 or GL header leaks from here.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

struct ImGuiContext;
struct ImFontAtlas;

namespace virodada::desktop {

using Clock = std::chrono::steady_clock;

// A window icon as straight RGBA bytes, row by row from the top.
struct Icon {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

struct Size {
    int width = 0, height = 0;
    bool operator==(const Size&) const = default;
};
struct Point {
    int x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

// One monitor in root coordinates; the work area leaves out panels and docks.
struct Monitor {
    Rect frame;
    Rect work_area;
    bool primary = false;
};

class Window;

// A left-button event offered to the process-wide mouse filter before the
// window's ImGui context sees it. Positions are pixels: `x`, `y` from the
// window's top-left corner, `screen_x`, `screen_y` in root coordinates.
struct MouseEvent {
    enum class Kind { down, up, dragged };
    Kind kind;
    Window* window;
    double x, y;
    double screen_x, screen_y;
};
// Returns true to swallow the event.
using MouseFilter = std::function<bool(const MouseEvent&)>;

struct WindowOptions {
    std::string title;
    // WM_CLASS class and instance: the application's identity on the desktop.
    std::string app_id;
    std::string app_instance;
    Size size{400, 300};               // the inner (client) area, pixels
    std::optional<Size> min_size;
    std::optional<Point> position;     // top-left of the inner area, root coordinates
    bool transparent = false;          // a framebuffer with alpha: the clear colour's alpha shows
    bool decorated = true;
    bool resizable = true;
    bool visible = true;
    bool focus_on_show = true;
    // Not managed by the window manager (override-redirect): for windows that
    // must cover a display. Set before the window is first mapped.
    bool unmanaged = false;
    std::array<float, 4> clear_colour{0.f, 0.f, 0.f, 1.f};
    std::optional<Icon> icon;
};

class Host;

class Window {
public:
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Makes this window's GL and ImGui contexts current and starts an ImGui
    // frame. Frames nest: a window's frame may run inside another's, and
    // end_frame makes the outer one current again.
    void begin_frame();
    // Renders and presents (a visible window only) and clears the deadline (unless the frame asked for
    // another repaint). An input event in the frame asks for one more frame,
    // so a press and its release that arrive together are both seen.
    void end_frame();

    // The earliest of the requests made so far wins.
    void request_repaint(Clock::time_point at = Clock::now());
    void request_repaint_after(Clock::duration delay) { request_repaint(Clock::now() + delay); }
    std::optional<Clock::time_point> deadline() const { return deadline_; }
    bool due(Clock::time_point now = Clock::now()) const { return deadline_ && *deadline_ <= now; }

    // The window manager's close button (or another close request) was used.
    bool close_requested() const;
    void set_close_requested(bool requested);

    uint32_t native_id() const;  // the X11 window id
    ImGuiContext* context() const { return imgui_; }
    const std::string& title() const { return title_; }
    uint64_t frames() const { return frames_; }
    // Frames whose picture the screen shows: drawn and presented, or the
    // same picture as the one already shown. A hidden or iconified window's
    // frames are finished without either.
    uint64_t presented() const { return presented_; }
    // Frames drawn and swapped onto the screen.
    uint64_t swaps() const { return swaps_; }

    void set_title(const std::string& title);
    void show();
    void hide();
    bool visible() const;
    void focus();
    // The window has the keyboard focus.
    bool focused() const;
    bool iconified() const;
    void restore();  // out of the iconified state
    Size size() const;
    void set_size(Size size);
    Point position() const;
    void set_position(Point at);
    // Counts the moves, resizes, showings, hidings and iconifications the
    // window has seen: what position(), size() and visible() ask of the
    // server may have changed only when the count did.
    uint64_t geometry_changes() const { return geometry_changes_; }
    void set_clear_colour(std::array<float, 4> rgba) { clear_colour_ = rgba; }

    struct Impl;

private:
    friend class Host;
    Window(Host& host, void* glfw, ImGuiContext* imgui, std::string title, std::array<float, 4> clear);
    void input_arrived();
    // The server lost, resized or showed again what the window held, or a
    // texture's pixels changed: the next frame is drawn and swapped.
    void changed_outside();
    // Shown and not iconified, by our own record rather than a question to
    // the server each frame.
    bool seen() const { return shown_ && !iconified_; }

    Host& host_;
    void* glfw_ = nullptr;  // GLFWwindow
    ImGuiContext* imgui_ = nullptr;
    std::string title_;
    std::array<float, 4> clear_colour_;
    std::optional<Clock::time_point> deadline_;
    bool input_pending_ = false;  // input arrived since the last frame began
    bool input_seen_ = false;     // the frame being drawn saw input
    uint64_t frames_ = 0;
    uint64_t presented_ = 0;
    uint64_t swaps_ = 0;
    // The screen may not hold the last picture swapped (shown_digest_).
    bool stale_ = true;
    size_t shown_digest_ = 0;
    // Frames still to begin through the backend's questions to the server.
    int backend_frames_ = 2;
    uint64_t geometry_changes_ = 0;
    bool shown_ = false;      // as last asked with show and hide
    bool iconified_ = false;  // as the window manager last reported
    double last_begin_ = 0;   // when the last frame began, on the toolkit's clock
    double cursor_x_ = 0, cursor_y_ = 0;
    bool cursor_inside_ = false;
    // Keys, characters and mouse buttons as they came, handed to the toolkit
    // in that order when a frame begins. The toolkit knows only whether a key
    // or button is down when a frame begins, so each changes at most once a
    // frame, and what came after such a change waits for the next frame: a
    // tap, or two presses of Backspace, quicker than a frame are each seen,
    // in their place among the characters typed; and a click after typing
    // comes after the last character, not before the characters still
    // waiting (which it would then take out of the field they were typed in).
    struct Typed {
        bool character = false;
        bool button = false;  // a mouse button: `key` is its number
        unsigned code = 0;    // the character
        int key = 0, scancode = 0, action = 0, mods = 0;
        double x = 0, y = 0;  // where the pointer was at a button's change
    };
    std::deque<Typed> typed_;
    // The mouse buttons as handed over, and where the pointer was at the
    // change handed over this frame.
    std::array<bool, 5> buttons_down_{};
    std::optional<std::pair<double, double>> button_at_;
};

class Host {
public:
    // Opens the display (GLFW on X11) and the hidden window whose GL context
    // holds the shared objects. One host per process.
    static Result<std::unique_ptr<Host>> init();
    // The open host, or null.
    static Host* current();
    // Every window must be closed first.
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    Result<std::unique_ptr<Window>> open(const WindowOptions& options);

    // The font atlas every window draws with. After adding fonts, call
    // fonts_changed so the texture is built and uploaded again whole; after
    // a rebuild that kept its size and changed only some rows [first, end),
    // font_rows_changed sends those alone.
    ImFontAtlas& atlas();
    void fonts_changed();
    void font_rows_changed(std::span<const std::pair<int, int>> rows);
    // A texture's pixels changed: every window is drawn again, since its
    // draw lists alone do not show it.
    void textures_changed();

    // Processes pending events, sleeping until the nearest window deadline
    // (or `limit`, when sooner) if nothing is due.
    void wait(std::optional<Clock::duration> limit = std::nullopt);
    // Ends a `wait` now; any thread may call it while the host is open.
    static void wake();
    // What runs when the connection to the X server breaks (the server
    // ended, a logout): on the thread whose X call found it, before the
    // program ends with status 1. Xlib allows no return to the program, so
    // whatever must be saved is saved inside `handler`.
    static void on_display_lost(std::function<void()> handler);
    std::optional<Clock::time_point> nearest_deadline() const;
    // The open windows in the order they were opened.
    const std::vector<Window*>& windows() const { return windows_; }

    std::vector<Monitor> monitors() const;
    // Counts the monitor changes the server reported: monitors() may answer
    // differently only when the count did.
    uint64_t monitor_changes() const;
    // The primary monitor's content scale (the desktop's text scaling,
    // Xft.dpi over 96 on X11); 1 when the server does not say.
    float content_scale() const;
    // The pointer in root coordinates; none when the server cannot tell.
    std::optional<Point> pointer() const;
    // One filter for the whole process; an empty one removes it.
    void set_mouse_filter(MouseFilter filter) { mouse_filter_ = std::move(filter); }
    // The icon of every window opened without one of its own, so the desktop
    // shows the program's icon for each of its windows.
    void set_default_icon(Icon icon) { default_icon_ = std::move(icon); }
    // Called with each new window's context before its first frame, so every
    // window of the program draws with the same look.
    void set_context_setup(std::function<void(ImGuiContext&)> setup) { context_setup_ = std::move(setup); }
    bool filter_mouse(const MouseEvent& e) { return mouse_filter_ && mouse_filter_(e); }

    struct Impl;

private:
    friend class Window;
    Host();
    void begin(Window& w);
    static void hand_over_typing(Window& w);
    void end(Window& w);
    void present(Window& w);

    std::unique_ptr<Impl> impl_;
    std::vector<Window*> windows_;
    std::vector<Window*> frames_;  // the frames open now, innermost last
    MouseFilter mouse_filter_;
    std::function<void(ImGuiContext&)> context_setup_;
    std::optional<Icon> default_icon_;
};

}  // namespace virodada::desktop
