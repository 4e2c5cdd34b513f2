/*
 * Reads and writes X11 window properties, client messages and shapes on the connection GLFW holds
 * open. Reads of item lists go through items(), which turns a failed call or an absent property
 * into an empty list; requests to the window manager go through send_to_root(). What a call does
 * depends on whether the window is mapped: a mapped window's state belongs to the manager and is
 * changed by message, an unmapped one's is written into its properties. The watch on the root
 * window keeps two flags that Xlib's event conversion raises and the two may_have_changed calls
 * lower.
 */
#include "platform/desktop/x11_window.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace virodada::desktop::x11 {

namespace {

// The action codes that go first in a _NET_WM_STATE message.
constexpr long kNetWmStateRemove = 0, kNetWmStateAdd = 1;
constexpr long kSourceUser = 2;  // EWMH source indication: a pager, i.e. the user's own request

// GLFW owns this connection, so it must be initialized on X11 before anything here is called, and
// nothing here closes the display.
Display* display() { return glfwGetX11Display(); }
// False has the server create a name it does not know yet; blurs_behind() asks with True instead,
// because there a missing atom is itself the answer.
Atom atom(const char* name) { return XInternAtom(display(), name, False); }

// A new WmState needs a case here and an entry in kAllStates: set_state() finds its atom through
// this switch, while states() reports only what the array lists.
const char* state_name(WmState s) {
    switch (s) {
        case WmState::above: return "_NET_WM_STATE_ABOVE";
        case WmState::skip_taskbar: return "_NET_WM_STATE_SKIP_TASKBAR";
        case WmState::skip_pager: return "_NET_WM_STATE_SKIP_PAGER";
        case WmState::sticky: return "_NET_WM_STATE_STICKY";
        case WmState::fullscreen: return "_NET_WM_STATE_FULLSCREEN";
    }
    return "";
}
constexpr WmState kAllStates[] = {WmState::above, WmState::skip_taskbar, WmState::skip_pager, WmState::sticky,
                                  WmState::fullscreen};

// Memory that Xlib hands out must go back through XFree, not delete or free.
struct XFreeDeleter {
    void operator()(void* p) const {
        if (p) XFree(p);
    }
};

// Another client's window can vanish between our learning its id and using
// it, and Xlib's default error handler ends the program over that. Inside a
// trap such an error only makes the call come back empty. Main thread only,
// as every call here.
class ErrorTrap {
  public:
    // The handler is one for the whole process, so the trap saves the one it replaces; nested
    // traps, as when a caller and a helper both set one, unwind in order.
    ErrorTrap() : previous_(XSetErrorHandler(&ErrorTrap::on_error)) {}
    // Errors arrive later than the requests that cause them. A call that waits for a reply
    // collects its own error in time, but one without a reply needs an XSync before the trap goes
    // out of scope.
    ~ErrorTrap() { XSetErrorHandler(previous_); }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

  private:
    static int on_error(Display*, XErrorEvent*) { return 0; }
    XErrorHandler previous_;
};

// A property as a list of 32-bit items (atoms, windows, cardinals).
std::vector<unsigned long> items(::Window w, Atom prop, Atom type) {
    ErrorTrap trap;
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is counted in 32-bit units, so at most 1024 items come back. A property of
    // another type than asked for still gives Success, but with a count of 0, and so ends as an
    // empty list too.
    if (XGetWindowProperty(display(), w, prop, 0, 1024, False, type, &actual, &format, &count, &after, &data) !=
        Success) {
        return {};
    }
    // Taken over before the format check, so that the early return frees the data as well.
    std::unique_ptr<unsigned char, XFreeDeleter> owned(data);
    if (!data || format != 32) return {};
    // Xlib hands out 32-bit items as C longs, 8 bytes apart on 64-bit Linux; reading them as
    // uint32_t would give every other value wrong.
    auto* longs = reinterpret_cast<unsigned long*>(data);
    return {longs, longs + count};
}

// The message names window w but is sent to the root, with the substructure masks a window manager
// listens on. It has room for five longs, which is not checked: the longest list passed here has
// four, and the rest stay zero from the initializer.
void send_to_root(::Window w, Atom message, std::initializer_list<long> data) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = message;
    ev.xclient.format = 32;
    int i = 0;
    for (long d : data) ev.xclient.data.l[i++] = d;
    XSendEvent(display(), DefaultRootWindow(display()), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(display());
}

}  // namespace

bool mapped(uint32_t window) {
    ErrorTrap trap;
    XWindowAttributes attrs{};
    // A window that is gone makes the call fail and so counts as not mapped.
    return XGetWindowAttributes(display(), window, &attrs) && attrs.map_state != IsUnmapped;
}

void set_state(uint32_t window, WmState state, bool on) {
    Atom net_state = atom("_NET_WM_STATE");
    Atom which = atom(state_name(state));
    if (mapped(window)) {
        // Action, first state, second state (0, none), source: adding a state sends {1, atom, 0,
        // 2}.
        send_to_root(window, net_state, {on ? kNetWmStateAdd : kNetWmStateRemove, long(which), 0, kSourceUser});
        // Some managers (openbox) keep stickiness as the desktop number
        // "all desktops" rather than as a state.
        if (state == WmState::sticky && on) request_all_desktops(window);
        return;
    }
    // Reads the list, drops the state wherever it occurs and appends it once if wanted, so turning
    // it on twice leaves one entry. With [above, sticky], sticky off writes [above]. States that
    // WmState does not know are kept.
    auto now = items(window, net_state, XA_ATOM);
    std::vector<unsigned long> next;
    for (auto a : now) {
        if (a != which) next.push_back(a);
    }
    if (on) next.push_back(which);
    XChangeProperty(display(), window, net_state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(next.data()), int(next.size()));
    XFlush(display());
}

std::vector<WmState> states(uint32_t window) {
    std::vector<WmState> out;
    auto now = items(window, atom("_NET_WM_STATE"), XA_ATOM);
    // The outer loop runs over our own states, so the result follows the order of kAllStates
    // rather than the property's, and unknown atoms are passed over.
    for (auto s : kAllStates) {
        for (auto a : now) {
            if (a == atom(state_name(s))) out.push_back(s);
        }
    }
    return out;
}

void set_map_properties(uint32_t window, const MapProperties& p) {
    // Once the window is mapped the manager keeps these properties; changes then go through
    // set_state() and request_all_desktops().
    if (mapped(window)) return;
    Display* d = display();
    std::vector<unsigned long> list;
    for (auto s : p.states) list.push_back(atom(state_name(s)));
    // Replaces the whole list, unlike set_state(): a state missing from p.states is gone
    // afterwards, and an empty list is written as an empty property.
    XChangeProperty(d, window, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(list.data()), int(list.size()));
    Atom desktop = atom("_NET_WM_DESKTOP");
    if (p.all_desktops) {
        // A long, not a uint32_t, because Xlib reads format 32 data as longs and would read past a
        // 4-byte variable on 64-bit systems.
        unsigned long all = kAllDesktops;
        XChangeProperty(d, window, desktop, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&all), 1);
    } else {
        // Deleted rather than left alone, so that a value from an earlier map does not carry over;
        // the user time below is handled the same way.
        XDeleteProperty(d, window, desktop);
    }
    unsigned long type = atom(p.type == WindowType::utility ? "_NET_WM_WINDOW_TYPE_UTILITY" : "_NET_WM_WINDOW_TYPE_NORMAL");
    XChangeProperty(d, window, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&type), 1);
    Atom user_time = atom("_NET_WM_USER_TIME");
    if (p.takes_focus) {
        XDeleteProperty(d, window, user_time);
    } else {
        unsigned long zero = 0;
        XChangeProperty(d, window, user_time, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&zero), 1);
    }
    // Starts from the hints already on the window, so that only the input hint changes and others,
    // such as an icon or a group, survive.
    std::unique_ptr<XWMHints, XFreeDeleter> hints(XGetWMHints(d, window));
    if (!hints) hints.reset(XAllocWMHints());
    if (hints) {
        hints->flags |= InputHint;
        hints->input = p.takes_focus ? True : False;
        XSetWMHints(d, window, hints.get());
    }
    XFlush(d);
}

std::optional<uint32_t> desktop_of(uint32_t window) {
    auto v = items(window, atom("_NET_WM_DESKTOP"), XA_CARDINAL);
    if (v.empty()) return std::nullopt;
    // The cast keeps the low 32 bits, so "every desktop" compares equal to kAllDesktops even if
    // the long came sign-extended.
    return uint32_t(v[0]);
}

void request_all_desktops(uint32_t window) {
    send_to_root(window, atom("_NET_WM_DESKTOP"), {long(kAllDesktops), kSourceUser});
}

void ask_position(uint32_t window, int x, int y) {
    ErrorTrap trap;
    Display* d = display();
    std::unique_ptr<XSizeHints, XFreeDeleter> hints(XAllocSizeHints());
    if (!hints) return;
    long supplied = 0;
    // Without earlier hints the flags start from none; otherwise the size limits already set there
    // are kept and only the position is added.
    if (!XGetWMNormalHints(d, window, hints.get(), &supplied)) hints->flags = 0;
    hints->flags |= PPosition | USPosition;
    hints->x = x;
    hints->y = y;
    XSetWMNormalHints(d, window, hints.get());
    XMoveWindow(d, window, x, y);
    // Neither the hints nor the move waits for a reply, so this brings their errors in while the
    // trap is set.
    XSync(d, False);
}

std::optional<std::string> wm_class(uint32_t window) {
    ErrorTrap trap;
    XClassHint hint{};
    if (!XGetClassHint(display(), window, &hint)) return std::nullopt;
    // Xlib allocates both strings separately; the name is taken over only so that it gets freed.
    std::unique_ptr<char, XFreeDeleter> name(hint.res_name), cls(hint.res_class);
    if (!cls) return std::nullopt;
    return std::string(cls.get());
}

std::optional<int> pid_of(uint32_t window) {
    auto v = items(window, atom("_NET_WM_PID"), XA_CARDINAL);
    if (v.empty()) return std::nullopt;
    return int(v[0]);
}

void activate(uint32_t window) {
    // Source, timestamp, and the requester's own active window, where 0 means none.
    send_to_root(window, atom("_NET_ACTIVE_WINDOW"), {kSourceUser, CurrentTime, 0});
}

std::optional<uint32_t> active_window() {
    auto v = items(DefaultRootWindow(display()), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
    // A manager may write 0 when no window is active; that reads the same as no property.
    if (v.empty() || v[0] == 0) return std::nullopt;
    return uint32_t(v[0]);
}

constexpr const char* kBlurBehind = "_KDE_NET_WM_BLUR_BEHIND_REGION";

namespace {

// Xlib's own conversions from the wire, which the watch below runs first:
// of a property change, and (libXfixes') of a selection's new owner.
using WireToEvent = Bool (*)(Display*, XEvent*, xEvent*);
WireToEvent g_property_from_wire = nullptr;
WireToEvent g_selection_from_wire = nullptr;
Atom g_active_atom = 0;
Atom g_blur_atom = 0;
Atom g_compositor_atom = 0;
// Whether a change of the root's active window came; whether the
// compositing manager or the blur it announces came or went.
bool g_active_changed = true;
bool g_blur_changed = true;

// Run inside Xlib with the display locked: they may make no Xlib call.
Bool property_from_wire(Display* d, XEvent* out, xEvent* wire) {
    // Xlib's conversion must run first, since it fills in the event read below. Its result is
    // passed on unchanged, so the host still gets the event as before.
    const Bool kept = g_property_from_wire(d, out, wire);
    if (out->xproperty.window == DefaultRootWindow(d)) {
        if (out->xproperty.atom == g_active_atom) g_active_changed = true;
        if (out->xproperty.atom == g_blur_atom) g_blur_changed = true;
    }
    return kept;
}

Bool selection_from_wire(Display* d, XEvent* out, xEvent* wire) {
    const Bool kept = g_selection_from_wire(d, out, wire);
    if (reinterpret_cast<const XFixesSelectionNotifyEvent*>(out)->selection == g_compositor_atom) g_blur_changed = true;
    return kept;
}

// Follows the root's properties and the compositing manager's selection
// through the events the host reads anyway, so asking whether they changed
// costs no request to the server. Set again for a host opened anew, which
// has a display of its own; everything counts as changed then.
void watch_root() {
    Display* d = display();
    // The swap is local to the client and hands back the conversion that was set, which shows
    // whether this display is already watched. Saving our own function as the previous one would
    // make it call itself without end.
    const WireToEvent before = XESetWireToEvent(d, PropertyNotify, property_from_wire);
    if (before == property_from_wire) return;
    // Stored before the first atom() call: that one waits for the server and may read events,
    // which already run through our conversion.
    g_property_from_wire = before;
    g_active_atom = atom("_NET_ACTIVE_WINDOW");
    g_blur_atom = atom(kBlurBehind);
    const ::Window root = DefaultRootWindow(d);
    XWindowAttributes attrs{};
    XGetWindowAttributes(d, root, &attrs);
    // XSelectInput replaces this client's whole mask on the root, so what was selected there
    // before is added back in.
    XSelectInput(d, root, attrs.your_event_mask | PropertyChangeMask);
    int event_base = 0, error_base = 0;
    // Asking for the extension first has libXfixes set its own conversion,
    // which ours then runs.
    if (XFixesQueryExtension(d, &event_base, &error_base)) {
        // The selection is named per screen: _NET_WM_CM_S0 for screen 0.
        g_compositor_atom = atom(("_NET_WM_CM_S" + std::to_string(DefaultScreen(d))).c_str());
        // Three ways for the owner to change: another one takes over, its window is destroyed, or
        // its connection closes, as when the compositor crashes.
        XFixesSelectSelectionInput(d, root, g_compositor_atom,
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
        const WireToEvent fixes = XESetWireToEvent(d, event_base + XFixesSelectionNotify, selection_from_wire);
        if (fixes != selection_from_wire) g_selection_from_wire = fixes;
    }
    XFlush(d);
    // Set last, so that whatever changed before the events were selected is still reported once.
    g_active_changed = true;
    g_blur_changed = true;
}

}  // namespace

bool active_window_may_have_changed() {
    watch_root();
    // Asking clears the flag, so the caller should read the active window after a yes. A change
    // shows only once Xlib has read its event from the connection.
    return std::exchange(g_active_changed, false);
}

bool blur_may_have_changed() {
    watch_root();
    return std::exchange(g_blur_changed, false);
}

std::vector<uint32_t> client_windows() {
    std::vector<uint32_t> out;
    for (auto w : items(DefaultRootWindow(display()), atom("_NET_CLIENT_LIST"), XA_WINDOW)) out.push_back(uint32_t(w));
    return out;
}

bool compositing() {
    Display* d = display();
    std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
    return XGetSelectionOwner(d, atom(name.c_str())) != None;
}

void ask_blur_behind(uint32_t window) {
    ErrorTrap trap;
    // No data and a count of 0 still create the property, with an empty value.
    XChangeProperty(display(), window, atom(kBlurBehind), XA_CARDINAL, 32, PropModeReplace, nullptr, 0);
    XSync(display(), False);
}

bool blurs_behind() {
    if (!compositing()) return false;
    Display* d = display();
    // Only if it exists: no atom, no announcement.
    const Atom announced = XInternAtom(d, kBlurBehind, True);
    if (announced == None) return false;
    ErrorTrap trap;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), announced, 0, 1, False, AnyPropertyType, &actual, &format, &count,
                           &after, &data) != Success)
        return false;
    std::unique_ptr<unsigned char, XFreeDeleter> owned(data);
    // The type is None only when the property does not exist. An empty one counts as announced,
    // which items() could not tell apart from a missing one.
    return actual != None;
}

void raise(uint32_t window) {
    ErrorTrap trap;
    XRaiseWindow(display(), window);
    // The error of a window that is gone must arrive while the trap is set.
    XSync(display(), False);
}

namespace {

// Sets both the visible (bounding) and the clickable (input) area from a
// one-bit mask drawn by `paint`.
template <class F>
void shape_from_mask(uint32_t window, int width, int height, F&& paint) {
    // The server refuses a pixmap without size with an error, so the window keeps its shape
    // instead.
    if (width <= 0 || height <= 0) return;
    Display* d = display();
    Pixmap mask = XCreatePixmap(d, window, unsigned(width), unsigned(height), 1);
    GC gc = XCreateGC(d, mask, 0, nullptr);
    // A new pixmap's contents are undefined, so it is cleared first; paint then starts with the
    // foreground at 1, the bit that means "inside".
    XSetForeground(d, gc, 0);
    XFillRectangle(d, mask, gc, 0, 0, unsigned(width), unsigned(height));
    XSetForeground(d, gc, 1);
    paint(d, mask, gc);
    XShapeCombineMask(d, window, ShapeBounding, 0, 0, mask, ShapeSet);
    XShapeCombineMask(d, window, ShapeInput, 0, 0, mask, ShapeSet);
    XFreeGC(d, gc);
    XFreePixmap(d, mask);
    XFlush(d);
}

}  // namespace

void shape_ellipse(uint32_t window, int width, int height) {
    shape_from_mask(window, width, height, [&](Display* d, Pixmap m, GC gc) {
        // Angles are in 64ths of a degree, so 360 * 64 is the full ellipse.
        XFillArc(d, m, gc, 0, 0, unsigned(width), unsigned(height), 0, 360 * 64);
    });
}

void shape_ring(uint32_t window, int width, int height, int ring) {
    shape_from_mask(window, width, height, [&](Display* d, Pixmap m, GC gc) {
        XFillRectangle(d, m, gc, 0, 0, unsigned(width), unsigned(height));
        // With 100 × 60 and a ring of 4, the hole is 92 × 52 at (4, 4). If the ring fills the
        // width or height there is no hole, and the subtraction cannot turn negative before the
        // unsigned cast.
        if (width > 2 * ring && height > 2 * ring) {
            XSetForeground(d, gc, 0);
            XFillRectangle(d, m, gc, ring, ring, unsigned(width - 2 * ring), unsigned(height - 2 * ring));
        }
    });
}

void shape_clear(uint32_t window) {
    // A None mask removes the shape, which gives back the default rectangle.
    XShapeCombineMask(display(), window, ShapeBounding, 0, 0, None, ShapeSet);
    XShapeCombineMask(display(), window, ShapeInput, 0, 0, None, ShapeSet);
    XFlush(display());
}

void shape_rects(uint32_t window, const std::vector<ShapeRect>& rects) {
    std::vector<XRectangle> xs;
    xs.reserve(rects.size());
    for (const auto& r : rects) {
        if (r.width <= 0 || r.height <= 0) continue;
        // XRectangle holds 16-bit values: an x of 40000 becomes 32767 here, where a plain cast
        // would wrap it to -25536.
        auto clamp16 = [](int v) { return short(std::clamp(v, -32768, 32767)); };
        auto size16 = [](int v) { return static_cast<unsigned short>(std::clamp(v, 0, 65535)); };
        xs.push_back(XRectangle{clamp16(r.x), clamp16(r.y), size16(r.width), size16(r.height)});
    }
    Display* d = display();
    // Unsorted promises the server nothing about order, so the rectangles may come in any order
    // and overlap.
    XShapeCombineRectangles(d, window, ShapeBounding, 0, 0, xs.data(), int(xs.size()), ShapeSet, Unsorted);
    XShapeCombineRectangles(d, window, ShapeInput, 0, 0, xs.data(), int(xs.size()), ShapeSet, Unsorted);
    XFlush(d);
}

void set_click_through(uint32_t window, bool through) {
    if (through) {
        // Only the input area changes; the window stays as visible as it was. The shape functions
        // above set the same input area, so whichever call comes last decides what takes clicks.
        XShapeCombineRectangles(display(), window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    } else {
        XShapeCombineMask(display(), window, ShapeInput, 0, 0, None, ShapeSet);
    }
    XFlush(display());
}

void set_transient_for(uint32_t window, uint32_t owner) {
    ErrorTrap trap;
    if (owner) {
        XSetTransientForHint(display(), window, owner);
    } else {
        XDeleteProperty(display(), window, XA_WM_TRANSIENT_FOR);
    }
    // The error of a window that is gone must arrive while the trap is set.
    XSync(display(), False);
}

}  // namespace virodada::desktop::x11
