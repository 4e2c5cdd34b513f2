#pragma once
// What the grabber knows of the window tree to leave our windows out of a
// picture: the root's children in their stacking order with their places,
// their bounding shapes, the windows inside each, the frames that hold our
// windows and what those ask of the compositor, the compositing manager,
// and the pictures of the windows a repair reads. It is learnt from the X
// server's events on the grabber's own connection (structure, shape,
// property, selection and damage notifications on the windows concerned)
// and asked again only where one of them says something changed (and all
// of it every 10 s), so a
// picture beside windows that stand still asks nothing of them. Internal to
// the X11 backend.

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/x11/connection.hpp"

namespace virodada::x11 {

struct IRect {
    int x = 0, y = 0, w = 0, h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
};

inline IRect intersect(IRect a, IRect b) {
    const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
    return {x0, y0, x1 - x0, y1 - y0};
}

// Where the errors of requests whose answers are read go: a window that
// vanished mid-picture answers with one, which only means "gone". Each is
// dropped when the next is asked for or the sink goes; none is left on the
// connection, which nothing else reads.
class DroppedErrors {
public:
    DroppedErrors() = default;
    DroppedErrors(const DroppedErrors&) = delete;
    DroppedErrors& operator=(const DroppedErrors&) = delete;
    ~DroppedErrors() { std::free(e_); }
    xcb_generic_error_t** next() {
        std::free(e_);
        e_ = nullptr;
        return &e_;
    }

private:
    xcb_generic_error_t* e_ = nullptr;
};

// Pixel memory a frame can live in: a shared-memory segment the server
// writes into, or plain memory for scaled pictures.
struct Buffer {
    virtual ~Buffer() = default;
    uint8_t* data = nullptr;
    size_t size = 0;
};

struct ShmBuffer : Buffer {
    std::shared_ptr<Conn> conn;
    uint32_t seg = 0;
    ~ShmBuffer() override;
};

Result<std::unique_ptr<Buffer>> make_shm(const std::shared_ptr<Conn>& conn, size_t size);

class WindowTree {
public:
    // A viewable child of the root that shows something (not input-only).
    struct Top {
        xcb_window_t id = 0;
        IRect outer;  // root coordinates, border included
        int border = 0;
        uint8_t depth = 0;
    };
    // What a repair reads of a window's own picture: the part `have` (from
    // its outer corner) of its Composite pixmap, row after row.
    struct Picture {
        const uint8_t* data = nullptr;
        IRect have;
        uint8_t depth = 0;
        uint64_t read = 0;  // which reading of the server's this is: a new one each time
    };

    struct Setup {
        bool has_shape = false;
        bool has_xfixes = false;
        bool has_damage = false;
        xcb_atom_t compositor_selection = XCB_ATOM_NONE;
        xcb_atom_t blur_behind = XCB_ATOM_NONE;
    };
    WindowTree(std::shared_ptr<Conn> conn, Setup setup);
    ~WindowTree();
    WindowTree(const WindowTree&) = delete;
    WindowTree& operator=(const WindowTree&) = delete;

    // Takes what waits on the connection: its events mark what they change
    // to be asked again; errors (a window that went) are dropped. Says how
    // many of those errors there were.
    size_t take_waiting();
    // Waits for the answers of every request sent without one since the
    // last call, dropping their errors: nothing is left unread.
    void settle();

    xcb_window_t compositor();
    // The viewable top-level windows, bottom to top.
    const std::vector<Top>& tops();
    // The top-level windows that hold these client windows, each with the
    // clients it holds.
    std::unordered_map<xcb_window_t, std::vector<xcb_window_t>> toplevels_of(const std::vector<uint32_t>& clients);
    // A client's own size, border included; none once it went.
    std::optional<std::pair<int, int>> client_size(xcb_window_t client);
    // The compositor announces its blur, and this client asks for it.
    bool blurs_behind(xcb_window_t client);
    // Each top's bounding shape, measured from its origin inside its
    // border; none for a top that answers nothing (gone, or no SHAPE).
    std::vector<const std::vector<IRect>*> shapes(const std::vector<xcb_window_t>& tops);
    // The viewable windows inside each top (measured from inside its
    // border, border included).
    std::vector<const std::vector<IRect>*> kids(const std::vector<xcb_window_t>& tops);
    // The pictures of these tops holding at least these parts (from each
    // one's outer corner); none where the window has no picture (not
    // redirected yet, gone).
    struct Want {
        xcb_window_t top = 0;
        IRect part;
    };
    std::vector<const Picture*> pictures(const std::vector<Want>& wants);

private:
    struct Held;  // what is known of one top
    struct Client;
    Held* held(xcb_window_t top);
    void select(xcb_window_t w, uint32_t mask);
    bool unchanged(const xcb_configure_notify_event_t& ev) const;
    void changed(xcb_window_t top);
    void forget_clients();
    void forget_all();
    void take(const xcb_generic_event_t* e);

    std::shared_ptr<Conn> conn_;
    Setup setup_;
    uint8_t shape_event_ = 0, xfixes_event_ = 0, damage_event_ = 0;
    std::chrono::steady_clock::time_point asked_all_{};
    std::unordered_map<xcb_window_t, uint32_t> masks_;  // what we listen to on each window
    std::unordered_set<xcb_window_t> shaped_;           // whose shape changes we listen to
    bool root_selected_ = false;
    bool stack_known_ = false;
    std::vector<xcb_window_t> stack_;  // the root's children, bottom to top
    std::vector<Top> tops_;
    std::unordered_map<xcb_window_t, std::unique_ptr<Held>> held_;
    std::optional<xcb_window_t> compositor_;
    std::optional<bool> root_blurs_;
    std::unordered_map<xcb_window_t, std::unique_ptr<Client>> clients_;
    std::unordered_set<xcb_window_t> chains_;  // the windows between our clients and the root
    std::vector<xcb_void_cookie_t> unanswered_;
    uint64_t reads_ = 0;
};

}  // namespace virodada::x11
