/*
 * Keeps a cached view of the X window tree and refreshes only what events have marked stale.
 * take_waiting() hands events to take(), which sends no requests and just drops cached answers;
 * tops(), toplevels_of(), shapes(), kids() and pictures() then ask again for the missing parts,
 * sending requests in batches before they read replies. tops() creates the per-window entries that
 * shapes(), kids() and pictures() look up, so it has to run first. Requests without a reply leave
 * their cookies in unanswered_, which settle() collects.
 */
#include "platform/x11/window_tree.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>

namespace virodada::x11 {

using namespace std::chrono_literals;

ShmBuffer::~ShmBuffer() {
    // The id is stored only after the server has accepted the attach, so a buffer given up halfway
    // through make_shm() is unmapped without a detach.
    if (seg) {
        xcb_shm_detach(conn->c, seg);
        // Without the flush the detach could sit in the output buffer, and the server would keep
        // the segment alive until some later request pushed it out.
        xcb_flush(conn->c);
    }
    if (data) shmdt(data);
}

// Creates a segment, maps it here, then has the server attach it, which costs one round trip.
// After the mapping is stored in `b`, every early return unmaps it through the destructor.
Result<std::unique_ptr<Buffer>> make_shm(const std::shared_ptr<Conn>& conn, size_t size) {
    auto b = std::make_unique<ShmBuffer>();
    b->conn = conn;
    int shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shmid < 0) return std::unexpected(Error::from_errno(errno, "create shared memory for a frame"));
    void* addr = shmat(shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        // Saved first, because shmctl() may overwrite errno.
        int e = errno;
        shmctl(shmid, IPC_RMID, nullptr);
        return std::unexpected(Error::from_errno(e, "attach shared memory for a frame"));
    }
    b->data = static_cast<uint8_t*>(addr);
    b->size = size;
    xcb_shm_seg_t seg = xcb_generate_id(conn->c);
    // Waits for the server's answer before the segment is marked for removal: a marked segment
    // cannot be newly attached on every system, so an attach still under way could fail.
    xcb_generic_error_t* err = xcb_request_check(conn->c, xcb_shm_attach_checked(conn->c, seg, shmid, 0));
    // Marked for removal now; it lives until both sides have detached.
    shmctl(shmid, IPC_RMID, nullptr);
    if (err) {
        std::string text = error_text(err);
        std::free(err);
        return failf("the X server cannot attach shared memory: {}", text);
    }
    b->seg = seg;
    return std::unique_ptr<Buffer>(std::move(b));
}

namespace {

// Everything is asked again this often all the same, so that nothing the
// events failed to tell stays wrong for long. (What is listened to on each
// window stays: the server keeps it until the window goes.)
constexpr auto kAskAgain = 10s;

// Shared edges count as inside: {0,0,100,100} holds {50,50,50,50}, since 50+50 <= 100, but not
// {50,50,51,50}.
bool holds(IRect outer, IRect inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.w <= outer.x + outer.w &&
           inner.y + inner.h <= outer.y + outer.h;
}

// The smallest box around both, which may cover area that neither had: {0,0,10,10} and
// {20,5,10,10} give {0,0,30,15}. An empty box is ignored, so its position does not stretch the
// result.
IRect bounding(IRect a, IRect b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    return {x0, y0, std::max(a.x + a.w, b.x + b.w) - x0, std::max(a.y + a.h, b.y + b.h) - y0};
}

}  // namespace

// What is remembered of one child of the root. Each part has its own flag, so an event can make
// one stale and leave the others. Entries sit behind unique_ptr, so a Held* stays valid while
// held_ grows, until tops() drops the window or forget_all() runs.
struct WindowTree::Held {
    bool known = false;  // its attributes and geometry are read
    bool shown = false;  // viewable, and not input-only
    Top top;
    bool shape_known = false;
    // Without a value when the shape was not read or the reply failed, which differs from a shape
    // with no rectangles.
    std::optional<std::vector<IRect>> shape;
    bool kids_known = false;
    // Outer boxes of the viewable children, measured from the top's corner inside its border, as
    // the server reports them.
    std::vector<IRect> kids;
    // Its picture: the pixmap named for it (a new one after each change
    // of size or mapping), the damage that tells when it is drawn, and the
    // part read since it last was.
    xcb_pixmap_t pixmap = 0;
    bool renamed = false;  // `pixmap` is of before a change
    xcb_damage_damage_t damage = 0;
    // Kept from one read to the next; picture.data points into it, so it must live as long as the
    // picture is handed out.
    std::unique_ptr<Buffer> shm;
    Picture picture;
    // True from a successful read until damage touches the part read, the window changes, or a new
    // read begins.
    bool fresh = false;
};

// What is remembered of one client window. Entries are not updated in place after an event:
// forget_clients() drops them all and toplevels_of() fills them again.
struct WindowTree::Client {
    xcb_window_t toplevel = 0;  // 0 once it went
    // Size with the border on both sides; without a value if the geometry request failed.
    std::optional<std::pair<int, int>> size;
    bool asks_blur = false;
};

// Notes the first event number of each extension in use. A number left at 0 means the extension is
// absent or not wanted, and the other methods test for that before they compare event types or
// listen for its events.
WindowTree::WindowTree(std::shared_ptr<Conn> conn, Setup setup) : conn_(std::move(conn)), setup_(setup) {
    xcb_connection_t* c = conn_->c;
    if (setup_.has_shape) {
        if (auto* ext = xcb_get_extension_data(c, &xcb_shape_id); ext && ext->present) shape_event_ = ext->first_event;
    }
    if (setup_.has_xfixes) {
        if (auto* ext = xcb_get_extension_data(c, &xcb_xfixes_id); ext && ext->present) {
            xfixes_event_ = ext->first_event;
        }
    }
    if (setup_.has_damage) {
        if (auto* ext = xcb_get_extension_data(c, &xcb_damage_id); ext && ext->present) {
            damage_event_ = ext->first_event;
        }
    }
    // Starts the clock for kAskAgain, so the first tops() does not begin by throwing everything
    // away.
    asked_all_ = std::chrono::steady_clock::now();
}

// The server frees what the connection made when it goes.
WindowTree::~WindowTree() = default;

// Collects the outcome of the checked requests and ignores any error: a window can vanish before a
// request about it arrives. xcb keeps such errors apart from the event queue, so they are not in
// the count of take_waiting().
void WindowTree::settle() {
    for (const auto& cookie : unanswered_) std::free(xcb_request_check(conn_->c, cookie));
    unanswered_.clear();
}

// Empties the event queue without waiting. An entry with response_type 0 is an error, not an
// event; those are counted for the caller and not passed to take().
size_t WindowTree::take_waiting() {
    size_t errors = 0;
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_->c)) {
        if (e->response_type == 0) {
            ++errors;
        } else {
            take(e);
        }
        std::free(e);
    }
    return errors;
}

// Works in two steps: the switch finds the window concerned and the window it was reported on, and
// the tests after it decide from that pair what is stale. Cases that return early have done their
// own marking or found nothing to mark.
void WindowTree::take(const xcb_generic_event_t* e) {
    // The top bit only tells that another client sent the event; it is masked off so that the type
    // compares equal.
    const uint8_t type = e->response_type & 0x7f;
    const xcb_window_t root = conn_->root();
    // The window an event is about, and the one it was reported on.
    xcb_window_t window = 0, on = 0;
    switch (type) {
    case XCB_CREATE_NOTIFY: {
        const auto* ev = reinterpret_cast<const xcb_create_notify_event_t*>(e);
        // A create event has no field for the window it was reported on; that is the parent.
        window = ev->window, on = ev->parent;
        break;
    }
    case XCB_DESTROY_NOTIFY: {
        const auto* ev = reinterpret_cast<const xcb_destroy_notify_event_t*>(e);
        window = ev->window, on = ev->event;
        // The server may give the id to a new window later, on which nothing is selected yet. A
        // leftover entry would make select() and tops() skip listening there.
        masks_.erase(window);
        shaped_.erase(window);
        break;
    }
    case XCB_UNMAP_NOTIFY: {
        const auto* ev = reinterpret_cast<const xcb_unmap_notify_event_t*>(e);
        window = ev->window, on = ev->event;
        break;
    }
    case XCB_MAP_NOTIFY: {
        const auto* ev = reinterpret_cast<const xcb_map_notify_event_t*>(e);
        window = ev->window, on = ev->event;
        break;
    }
    case XCB_CONFIGURE_NOTIFY: {
        const auto* ev = reinterpret_cast<const xcb_configure_notify_event_t*>(e);
        window = ev->window, on = ev->event;
        // A program may set the place a window already has, again and
        // again: that changes nothing.
        if (unchanged(*ev)) return;
        break;
    }
    case XCB_GRAVITY_NOTIFY: {
        const auto* ev = reinterpret_cast<const xcb_gravity_notify_event_t*>(e);
        window = ev->window, on = ev->event;
        break;
    }
    case XCB_CIRCULATE_NOTIFY: {
        const auto* ev = reinterpret_cast<const xcb_circulate_notify_event_t*>(e);
        window = ev->window, on = ev->event;
        break;
    }
    case XCB_REPARENT_NOTIFY: {
        const auto* ev = reinterpret_cast<const xcb_reparent_notify_event_t*>(e);
        window = ev->window, on = ev->event;
        // It came to the root or into a top from elsewhere.
        if (ev->parent == root) stack_known_ = false;
        if (auto it = held_.find(ev->parent); it != held_.end()) it->second->kids_known = false;
        break;
    }
    case XCB_PROPERTY_NOTIFY: {
        const auto* ev = reinterpret_cast<const xcb_property_notify_event_t*>(e);
        if (ev->atom != setup_.blur_behind || ev->atom == XCB_ATOM_NONE) return;
        if (ev->window == root) {
            // The property on the root decides for every client, so only that answer is dropped;
            // blurs_behind() asks for it again.
            root_blurs_.reset();
        } else if (clients_.contains(ev->window)) {
            forget_clients();
        }
        return;
    }
    default:
        // Extension event numbers are given out by the server at run time, so they cannot be case
        // labels.
        if (shape_event_ && type == shape_event_ + XCB_SHAPE_NOTIFY) {
            const auto* ev = reinterpret_cast<const xcb_shape_notify_event_t*>(e);
            if (auto it = held_.find(ev->affected_window); it != held_.end()) it->second->shape_known = false;
        } else if (xfixes_event_ && type == xfixes_event_ + XCB_XFIXES_SELECTION_NOTIFY) {
            compositor_.reset();
        } else if (damage_event_ && type == damage_event_ + XCB_DAMAGE_NOTIFY) {
            const auto* ev = reinterpret_cast<const xcb_damage_notify_event_t*>(e);
            if (auto it = held_.find(ev->drawable); it != held_.end()) {
                Held& h = *it->second;
                // Damage is measured from inside the border, the picture
                // from its outer corner.
                const int b = h.top.border;
                // With a border of 2, damage at {0,0,10,10} becomes {2,2,10,10} in the picture.
                const IRect drawn{ev->area.x + b, ev->area.y + b, ev->area.width, ev->area.height};
                // Drawing outside the part read leaves it valid: a picture of {0,0,100,100} stays
                // fresh when {200,0,10,10} is drawn.
                if (h.fresh && !intersect(drawn, h.picture.have).empty()) h.fresh = false;
            }
        }
        return;
    }
    // Reported on the root, so it concerns a top: the stacking order is asked again, and this
    // window's details with it.
    if (on == root) {
        stack_known_ = false;
        // When both are equal the window reported on itself, which says nothing about the children
        // of a top.
        changed(window);
    } else if (on != window) {
        // A window inside a top.
        if (auto it = held_.find(on); it != held_.end()) it->second->kids_known = false;
    }
    // Covers a client itself and the frames above it, as a change to either can alter its size or
    // its top.
    if (clients_.contains(window) || chains_.contains(window)) forget_clients();
}

// True only if the event matches what is cached. Whenever the cache cannot tell, the answer is
// false, which costs at most a needless query, whereas a wrong true would leave a stale entry.
bool WindowTree::unchanged(const xcb_configure_notify_event_t& ev) const {
    const int bw = ev.border_width;
    // Built the same way as Top::outer: a width of 100 with a border of 2 gives 104.
    const IRect outer{ev.x, ev.y, ev.width + 2 * bw, ev.height + 2 * bw};
    if (ev.event == conn_->root()) {
        auto it = held_.find(ev.window);
        if (it == held_.end() || !it->second->known || !stack_known_) return false;
        const Top& t = it->second->top;
        if (t.outer.x != outer.x || t.outer.y != outer.y || t.outer.w != outer.w || t.outer.h != outer.h ||
            t.border != bw) {
            return false;
        }
        // Nor has it moved in the stacking order: the same window is just below.
        const auto at = std::ranges::find(stack_, ev.window);
        if (at == stack_.end()) return false;
        // The stack runs from bottom to top, and above_sibling names the window directly below.
        // With a stack of A, B, C, an event for B is no move if it names A, and one for A is no
        // move if it names none.
        return at == stack_.begin() ? ev.above_sibling == XCB_WINDOW_NONE : *(at - 1) == ev.above_sibling;
    }
    // Of a client of ours, only its size counts; its frame is the root's
    // child, told apart.
    if (ev.event == ev.window && !chains_.contains(ev.window)) {
        auto it = clients_.find(ev.window);
        // The position is left out of the comparison, so a client that only moved within its frame
        // does not cost a new walk up the tree.
        return it != clients_.end() && it->second->size == std::pair{outer.w, outer.h};
    }
    return false;
}

// Drops the cached answers for one top but keeps its pixmap id, since that must still be freed on
// the server.
void WindowTree::changed(xcb_window_t top) {
    auto it = held_.find(top);
    if (it == held_.end()) return;
    Held& h = *it->second;
    h.known = false;
    h.shape_known = false;
    h.kids_known = false;
    h.fresh = false;
    // The old pixmap keeps the contents from before the change; pictures() frees it and names a
    // new one. With no pixmap there is nothing to replace.
    if (h.pixmap) h.renamed = true;
}

// Drops all clients at once, because chains_ does not record which client a frame belongs to. The
// event masks stay noted in masks_, since the server still has them.
void WindowTree::forget_clients() {
    clients_.clear();
    chains_.clear();
}

// Server objects are released before held_ is cleared, as their ids are kept nowhere else.
// Pointers handed out by shapes(), kids() and pictures() end here. masks_ and shaped_ stay,
// because the selections still stand.
void WindowTree::forget_all() {
    for (auto& [id, h] : held_) {
        if (h->pixmap) unanswered_.push_back(xcb_free_pixmap_checked(conn_->c, h->pixmap));
        if (h->damage) unanswered_.push_back(xcb_damage_destroy_checked(conn_->c, h->damage));
    }
    held_.clear();
    stack_.clear();
    tops_.clear();
    stack_known_ = false;
    compositor_.reset();
    root_blurs_.reset();
    forget_clients();
}

// Setting an event mask replaces the one this connection had on the window, so the bits are
// gathered. A client that is itself a child of the root needs the substructure bit from tops() and
// the structure and property bits from toplevels_of().
void WindowTree::select(xcb_window_t w, uint32_t mask) {
    uint32_t& m = masks_[w];
    if ((m | mask) == m) return;
    m |= mask;
    unanswered_.push_back(xcb_change_window_attributes_checked(conn_->c, w, XCB_CW_EVENT_MASK, &m));
}

// Null for a window that was not a child of the root when tops() last read the tree.
WindowTree::Held* WindowTree::held(xcb_window_t top) {
    auto it = held_.find(top);
    return it == held_.end() ? nullptr : it->second.get();
}

xcb_window_t WindowTree::compositor() {
    if (setup_.compositor_selection == XCB_ATOM_NONE) return XCB_WINDOW_NONE;
    tops();  // listens on the root
    // Without XFixes nothing tells when the owner changes: asked each time.
    if (compositor_ && xfixes_event_) return *compositor_;
    Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        conn_->c, xcb_get_selection_owner(conn_->c, setup_.compositor_selection), nullptr));
    // A failed request counts as no owner. With XFixes the answer is kept until a selection event
    // or forget_all() resets it.
    compositor_ = owner ? owner->owner : xcb_window_t(XCB_WINDOW_NONE);
    return *compositor_;
}

// Returns the visible children of the root from bottom to top. The reference is to a member that
// later calls rewrite, here or through compositor() and blurs_behind(), so copy what must outlast
// them.
const std::vector<WindowTree::Top>& WindowTree::tops() {
    xcb_connection_t* c = conn_->c;
    const xcb_window_t root = conn_->root();
    if (const auto now = std::chrono::steady_clock::now(); now - asked_all_ > kAskAgain) {
        forget_all();
        asked_all_ = now;
    }
    if (!root_selected_) {
        // Listened to before anything is asked, so no change after the
        // answer goes untold.
        select(root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE);
        if (xfixes_event_ && setup_.compositor_selection != XCB_ATOM_NONE) {
            unanswered_.push_back(xcb_xfixes_select_selection_input_checked(
                c, root, setup_.compositor_selection,
                XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                    XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                    XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE));
        }
        root_selected_ = true;
    }
    DroppedErrors dropped;
    // Remembered before the flag is set again below. If a window merely went away, nothing is
    // asked for, yet tops_ still has to be rebuilt.
    const bool restacked = !stack_known_;
    if (!stack_known_) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), dropped.next()));
        // If the query fails the list stays empty, and the loop below then drops every entry of
        // held_.
        stack_.clear();
        if (tree) {
            const xcb_window_t* kids = xcb_query_tree_children(tree.get());
            stack_.assign(kids, kids + xcb_query_tree_children_length(tree.get()));
        }
        stack_known_ = true;
        // Entries whose window is no longer a child of the root are dropped, and their pixmap and
        // damage released with them.
        const std::unordered_set<xcb_window_t> there(stack_.begin(), stack_.end());
        for (auto it = held_.begin(); it != held_.end();) {
            if (there.contains(it->first)) {
                ++it;
                continue;
            }
            if (it->second->pixmap) unanswered_.push_back(xcb_free_pixmap_checked(c, it->second->pixmap));
            if (it->second->damage) unanswered_.push_back(xcb_damage_destroy_checked(c, it->second->damage));
            it = held_.erase(it);
        }
    }
    struct Asked {
        Held* h;
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
    };
    std::vector<Asked> asked;
    for (xcb_window_t w : stack_) {
        auto& slot = held_[w];
        if (!slot) slot = std::make_unique<Held>();
        if (slot->known) continue;
        // What happens inside it (a window manager's frame), and to its
        // shape.
        select(w, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
        // insert() reports true only the first time, so shape events are requested once per
        // window.
        if (shape_event_ && shaped_.insert(w).second) {
            unanswered_.push_back(xcb_shape_select_input_checked(c, w, 1));
        }
        slot->top.id = w;
        // Sent for all stale windows before any reply is read: 20 new windows mean 40 requests
        // under way together instead of 40 separate waits.
        asked.push_back({slot.get(), xcb_get_window_attributes(c, w), xcb_get_geometry(c, w)});
    }
    // Nothing was stale and the order stands, so the previous list is still right.
    if (asked.empty() && !restacked) return tops_;
    for (const Asked& a : asked) {
        Reply<xcb_get_window_attributes_reply_t> at(xcb_get_window_attributes_reply(c, a.attributes, dropped.next()));
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, a.geometry, dropped.next()));
        // Set even when the replies failed: a window that went in the meantime is then simply not
        // shown, and is not asked about on every call.
        a.h->known = true;
        a.h->shown = at && g && at->map_state == XCB_MAP_STATE_VIEWABLE && at->_class != XCB_WINDOW_CLASS_INPUT_ONLY;
        if (!g) continue;
        const int bw = g->border_width;
        a.h->top.outer = {g->x, g->y, g->width + 2 * bw, g->height + 2 * bw};
        a.h->top.border = bw;
        a.h->top.depth = g->depth;
    }
    tops_.clear();
    // Goes through stack_ to keep the stacking order, which held_ does not have. The loop above
    // has made an entry for each of these windows.
    for (xcb_window_t w : stack_) {
        const Held& h = *held_[w];
        if (h.shown) tops_.push_back(h.top);
    }
    return tops_;
}

// Finds the child of the root above each client and groups the clients by it. All unknown clients
// climb together, one level per round, so the waiting grows with the depth of the tree and not
// with the number of clients. For root > frame > client, round one finds the frame and round two
// finds that its parent is the root.
std::unordered_map<xcb_window_t, std::vector<xcb_window_t>> WindowTree::toplevels_of(
    const std::vector<uint32_t>& clients) {
    xcb_connection_t* c = conn_->c;
    const xcb_window_t root = conn_->root();
    struct Walk {
        xcb_window_t at;
        Client* client;
    };
    std::vector<Walk> walking;
    std::vector<std::pair<Client*, xcb_get_geometry_cookie_t>> sizes;
    std::vector<std::pair<Client*, xcb_get_property_cookie_t>> blurs;
    for (uint32_t id : clients) {
        auto& slot = clients_[id];
        // Already known, or listed twice: the cached answer is used.
        if (slot) continue;
        slot = std::make_unique<Client>();
        // Listened to before it is asked: a new frame, size or request to
        // blur is told.
        select(id, XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE);
        walking.push_back({id, slot.get()});
        sizes.emplace_back(slot.get(), xcb_get_geometry(c, id));
        // Zero bytes of the value are requested, since the reply's type already tells whether the
        // property exists.
        if (setup_.blur_behind != XCB_ATOM_NONE) {
            blurs.emplace_back(slot.get(),
                               xcb_get_property(c, 0, id, setup_.blur_behind, XCB_GET_PROPERTY_TYPE_ANY, 0, 0));
        }
    }
    DroppedErrors dropped;
    for (auto& [client, cookie] : sizes) {
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, cookie, dropped.next()));
        if (g) client->size = std::pair{g->width + 2 * g->border_width, g->height + 2 * g->border_width};
    }
    for (auto& [client, cookie] : blurs) {
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, cookie, dropped.next()));
        client->asks_blur = r && r->type != XCB_ATOM_NONE;
    }
    // Stops after eight levels; a client nested deeper keeps toplevel 0 and is left out of the
    // result.
    for (int depth = 0; depth < 8 && !walking.empty(); ++depth) {
        std::vector<xcb_query_tree_cookie_t> cookies;
        for (const Walk& w : walking) cookies.push_back(xcb_query_tree(c, w.at));
        std::vector<Walk> next;
        for (size_t i = 0; i < walking.size(); ++i) {
            Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(c, cookies[i], dropped.next()));
            if (!t) continue;  // gone
            if (t->parent == root || t->parent == XCB_WINDOW_NONE) {
                // The root has no parent either, so if it was passed as a client it must not
                // become its own top.
                if (walking[i].at != root) walking[i].client->toplevel = walking[i].at;
                continue;
            }
            // A frame's move to another parent changes the way up.
            if (t->parent != walking[i].at) {
                chains_.insert(t->parent);
                select(t->parent, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
            }
            next.push_back({t->parent, walking[i].client});
        }
        walking = std::move(next);
    }
    std::unordered_map<xcb_window_t, std::vector<xcb_window_t>> out;
    for (uint32_t id : clients) {
        const Client& cl = *clients_[id];
        // Clients that vanished or whose top was not found are missing from the map, so a caller
        // cannot count on finding each id it passed.
        if (cl.toplevel) out[cl.toplevel].push_back(id);
    }
    return out;
}

// Reads the cache only: without a value for a client that toplevels_of() has not seen since the
// last forget_clients(), or whose geometry could not be read.
std::optional<std::pair<int, int>> WindowTree::client_size(xcb_window_t client) {
    auto it = clients_.find(client);
    return it == clients_.end() ? std::nullopt : it->second->size;
}

// True only if the property is present on both the root and the client. The client's half comes
// from toplevels_of(), so an unknown client gives false.
bool WindowTree::blurs_behind(xcb_window_t client) {
    if (setup_.blur_behind == XCB_ATOM_NONE) return false;
    if (!root_blurs_) {
        tops();  // listens on the root
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
            conn_->c,
            xcb_get_property(conn_->c, 0, conn_->root(), setup_.blur_behind, XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
            nullptr));
        root_blurs_ = r && r->type != XCB_ATOM_NONE;
    }
    // Looked up after tops(), which may clear clients_ through forget_all() and would leave an
    // earlier iterator dangling.
    auto it = clients_.find(client);
    return *root_blurs_ && it != clients_.end() && it->second->asks_blur;
}

// Gives one pointer per entry of `tops`, in the same order, null where no shape is known. The
// pointers lead into held_ and last until the shape is read again or the entry is dropped.
std::vector<const std::vector<IRect>*> WindowTree::shapes(const std::vector<xcb_window_t>& tops) {
    xcb_connection_t* c = conn_->c;
    std::vector<std::pair<Held*, xcb_shape_get_rectangles_cookie_t>> asked;
    for (xcb_window_t t : tops) {
        Held* h = held(t);
        if (!h || h->shape_known || !shape_event_) continue;
        // Set when the request is sent, so a window listed twice is asked about once.
        h->shape_known = true;
        asked.emplace_back(h, xcb_shape_get_rectangles(c, t, XCB_SHAPE_SK_BOUNDING));
    }
    DroppedErrors dropped;
    for (auto& [h, cookie] : asked) {
        Reply<xcb_shape_get_rectangles_reply_t> r(xcb_shape_get_rectangles_reply(c, cookie, dropped.next()));
        // Cleared before the reply is looked at, so a failed request gives null and not the
        // earlier shape.
        h->shape.reset();
        if (!r) continue;
        const xcb_rectangle_t* rs = xcb_shape_get_rectangles_rectangles(r.get());
        std::vector<IRect> rects;
        for (int k = 0; k < xcb_shape_get_rectangles_rectangles_length(r.get()); ++k) {
            rects.push_back({rs[k].x, rs[k].y, rs[k].width, rs[k].height});
        }
        h->shape = std::move(rects);
    }
    std::vector<const std::vector<IRect>*> out;
    for (xcb_window_t t : tops) {
        const Held* h = held(t);
        out.push_back(h && h->shape ? &*h->shape : nullptr);
    }
    return out;
}

// Works in two waves: first the child lists of all stale tops, then the attributes and geometry of
// every child found. The second wave needs the ids from the first, so the two cannot be merged.
std::vector<const std::vector<IRect>*> WindowTree::kids(const std::vector<xcb_window_t>& tops) {
    xcb_connection_t* c = conn_->c;
    std::vector<std::pair<Held*, xcb_query_tree_cookie_t>> trees;
    for (xcb_window_t t : tops) {
        Held* h = held(t);
        if (!h || h->kids_known) continue;
        h->kids_known = true;
        h->kids.clear();
        trees.emplace_back(h, xcb_query_tree(c, t));
    }
    struct Inside {
        Held* h;
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
    };
    std::vector<Inside> asked;
    DroppedErrors dropped;
    for (auto& [h, cookie] : trees) {
        Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(c, cookie, dropped.next()));
        if (!t) continue;  // gone
        const xcb_window_t* ks = xcb_query_tree_children(t.get());
        for (int k = 0; k < xcb_query_tree_children_length(t.get()); ++k) {
            asked.push_back({h, xcb_get_window_attributes(c, ks[k]), xcb_get_geometry(c, ks[k])});
        }
    }
    for (const Inside& in : asked) {
        Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c, in.attributes, dropped.next()));
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, in.geometry, dropped.next()));
        // Input-only windows draw nothing, and children that are hidden or already gone cover
        // nothing.
        if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
        in.h->kids.push_back({g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width});
    }
    std::vector<const std::vector<IRect>*> out;
    for (xcb_window_t t : tops) {
        const Held* h = held(t);
        // A top without visible children gives an empty list; null means that the top is unknown.
        out.push_back(h ? &h->kids : nullptr);
    }
    return out;
}

// Merges the wishes for each window into one box, reads that box from the window's pixmap through
// shared memory unless a fresh picture already covers it, and answers each wish in the order
// given, with null where no picture could be had.
std::vector<const WindowTree::Picture*> WindowTree::pictures(const std::vector<Want>& wants) {
    xcb_connection_t* c = conn_->c;
    // One part of each window: all that is wanted of it.
    std::unordered_map<xcb_window_t, IRect> needs;
    // A new entry starts as an empty box, which bounding() ignores. Parts {0,0,10,10} and
    // {90,0,10,10} of one window are read as {0,0,100,10}.
    for (const Want& w : wants) needs[w.top] = bounding(needs[w.top], w.part);
    struct Read {
        Held* h;
        xcb_shm_get_image_cookie_t cookie;
    };
    std::vector<Read> reads;
    for (auto& [top, need] : needs) {
        Held* h = held(top);
        if (!h || need.empty()) continue;
        if (h->fresh && holds(h->picture.have, need)) continue;
        if (h->pixmap && h->renamed) {
            // Freeing drops only our name for the old contents; the window itself is untouched.
            unanswered_.push_back(xcb_free_pixmap_checked(c, h->pixmap));
            h->pixmap = 0;
        }
        h->renamed = false;
        if (!h->pixmap) {
            h->pixmap = xcb_generate_id(c);
            // This pixmap includes the border, which is why picture coordinates start at the outer
            // corner.
            unanswered_.push_back(xcb_composite_name_window_pixmap_checked(c, top, h->pixmap));
        }
        // Made before the picture is read: whatever is drawn after is told.
        if (damage_event_ && !h->damage) {
            h->damage = xcb_generate_id(c);
            unanswered_.push_back(
                xcb_damage_create_checked(c, h->damage, top, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES));
        }
        // Four bytes per pixel, for depth 24 as well as 32: a part of 200 by 100 needs 80000
        // bytes. The size is widened before multiplying so that large parts do not overflow an
        // int.
        const size_t bytes = size_t(need.w) * need.h * 4;
        if (!h->shm || h->shm->size < bytes) {
            h->shm.reset();
            auto made = make_shm(conn_, bytes);
            if (!made) continue;
            h->shm = std::move(*made);
        }
        // The server is about to overwrite the buffer, so the old picture is invalid until the
        // reply confirms the new one.
        h->fresh = false;
        h->picture.have = need;
        reads.push_back({h, xcb_shm_get_image(c, h->pixmap, int16_t(need.x), int16_t(need.y), uint16_t(need.w),
                                              uint16_t(need.h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                              static_cast<ShmBuffer&>(*h->shm).seg, 0)});
    }
    DroppedErrors dropped;
    for (const Read& r : reads) {
        // The reply also marks the moment when the server has finished writing to the shared
        // memory; the pixels must not be read before it.
        Reply<xcb_shm_get_image_reply_t> img(xcb_shm_get_image_reply(c, r.cookie, dropped.next()));
        const IRect& have = r.h->picture.have;
        // Other depths do not fit the four bytes per pixel assumed above, and a reply that is too
        // small would leave old bytes in part of the buffer.
        if (!img || (img->depth != 24 && img->depth != 32) || size_t(img->size) < size_t(have.w) * have.h * 4) {
            // Not redirected (yet): named again next time.
            unanswered_.push_back(xcb_free_pixmap_checked(c, r.h->pixmap));
            r.h->pixmap = 0;
            continue;
        }
        r.h->picture.data = r.h->shm->data;
        r.h->picture.depth = img->depth;
        // Each successful read gets a new number, which tells new pixels from old ones even when
        // the data pointer stays the same.
        r.h->picture.read = ++reads_;
        r.h->fresh = true;
    }
    std::vector<const Picture*> out;
    for (const Want& w : wants) {
        const Held* h = held(w.top);
        // Checked per wish, since the read for its window may have failed. The pixels behind the
        // pointer change with the next read of the same window.
        out.push_back(h && h->fresh && holds(h->picture.have, w.part) ? &h->picture : nullptr);
    }
    return out;
}

}  // namespace virodada::x11
