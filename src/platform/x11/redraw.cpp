#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/x11/connection.hpp"

namespace virodada::x11 {

struct RedrawWatch::Impl {
    struct Box {
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // [x0, x1) × [y0, y1)
        bool empty() const { return x1 <= x0 || y1 <= y0; }
    };

    // What is left of `from` once `cut` is taken out, as up to four boxes.
    static void subtract(const Box& from, const Box& cut, std::vector<Box>& out) {
        const Box in{std::max(from.x0, cut.x0), std::max(from.y0, cut.y0), std::min(from.x1, cut.x1),
                     std::min(from.y1, cut.y1)};
        if (in.empty()) {
            out.push_back(from);
            return;
        }
        if (from.y0 < in.y0) out.push_back({from.x0, from.y0, from.x1, in.y0});
        if (in.y1 < from.y1) out.push_back({from.x0, in.y1, from.x1, from.y1});
        if (from.x0 < in.x0) out.push_back({from.x0, in.y0, in.x0, in.y1});
        if (in.x1 < from.x1) out.push_back({in.x1, in.y0, from.x1, in.y1});
    }

    std::shared_ptr<Conn> conn;
    xcb_damage_damage_t damage = 0;
    uint8_t damage_event = 0;
    xcb_window_t toplevel = 0;
    Box place;
    bool gone = false;
    bool lost = false;
    std::vector<Box> left;  // the window's place not yet drawn since it went

    ~Impl() {
        if (conn && damage && !xcb_connection_has_error(conn->c)) {
            xcb_damage_destroy(conn->c, damage);
            xcb_flush(conn->c);
        }
    }

    void moved(int x, int y, int w, int h, int border) {
        const int sw = conn->screen->width_in_pixels, sh = conn->screen->height_in_pixels;
        place = {std::max(x, 0), std::max(y, 0), std::min(x + w + 2 * border, sw), std::min(y + h + 2 * border, sh)};
    }

    void take(const xcb_generic_event_t* e) {
        const uint8_t type = e->response_type & 0x7f;
        if (type == XCB_UNMAP_NOTIFY || type == XCB_DESTROY_NOTIFY) {
            // Both carry the window that went in the same place.
            const xcb_window_t w = type == XCB_UNMAP_NOTIFY
                                       ? reinterpret_cast<const xcb_unmap_notify_event_t*>(e)->window
                                       : reinterpret_cast<const xcb_destroy_notify_event_t*>(e)->window;
            if (w == toplevel && !gone) {
                gone = true;
                if (!place.empty()) left.push_back(place);
            }
        } else if (type == XCB_CONFIGURE_NOTIFY) {
            const auto* c = reinterpret_cast<const xcb_configure_notify_event_t*>(e);
            if (c->window == toplevel && !gone) moved(c->x, c->y, c->width, c->height, c->border_width);
        } else if (damage_event && type == damage_event + XCB_DAMAGE_NOTIFY) {
            if (!gone) return;
            const auto* d = reinterpret_cast<const xcb_damage_notify_event_t*>(e);
            // The area is the drawable's own; the drawable is the root.
            const Box cut{d->area.x, d->area.y, d->area.x + d->area.width, d->area.y + d->area.height};
            std::vector<Box> rest;
            for (const Box& b : left) subtract(b, cut, rest);
            left = std::move(rest);
        }
    }
};

RedrawWatch::RedrawWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RedrawWatch::~RedrawWatch() = default;

Result<std::unique_ptr<RedrawWatch>> RedrawWatch::open(uint32_t window, const Server& server) {
    auto im = std::make_unique<Impl>();
    im->conn = TRY(connect(server));
    xcb_connection_t* c = im->conn->c;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_damage_id);
    if (!ext || !ext->present) return failf("X display {} has no DAMAGE extension", im->conn->name);
    // DAMAGE needs XFIXES to be asked first, and its own version once.
    Reply<xcb_xfixes_query_version_reply_t> fixes(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    Reply<xcb_damage_query_version_reply_t> version(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    if (!fixes || !version) return failf("X display {} does not answer for DAMAGE", im->conn->name);
    im->damage_event = ext->first_event;

    // The window as the screen holds it: the child of the root above it.
    xcb_window_t w = window;
    for (int depth = 0; depth < 8; ++depth) {
        Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
        if (!t) return failf("window {:#x} is gone", window);
        if (t->parent == im->conn->root() || t->parent == XCB_WINDOW_NONE) break;
        w = t->parent;
    }
    im->toplevel = w;

    // Listening first, then looking: nothing that happens between is lost.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, im->conn->root(), XCB_CW_EVENT_MASK, &mask);
    im->damage = xcb_generate_id(c);
    xcb_damage_create(c, im->damage, im->conn->root(), XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
    Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
    if (!attrs || !geometry) return failf("window {:#x} is gone", window);
    im->moved(geometry->x, geometry->y, geometry->width, geometry->height, geometry->border_width);
    // A window that is not on the screen leaves nothing to draw.
    if (attrs->map_state != XCB_MAP_STATE_VIEWABLE) im->gone = true;
    return std::unique_ptr<RedrawWatch>(new RedrawWatch(std::move(im)));
}

bool RedrawWatch::drawn() {
    Impl& im = *impl_;
    while (!im.lost) {
        xcb_generic_event_t* e = xcb_poll_for_event(im.conn->c);
        if (!e) break;
        im.take(e);
        std::free(e);
    }
    // A server that went away draws nothing more: there is nothing to wait for.
    if (xcb_connection_has_error(im.conn->c)) im.lost = true;
    return im.lost || (im.gone && im.left.empty());
}

}  // namespace virodada::x11
