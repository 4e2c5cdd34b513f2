#include "platform/x11/connection.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>

#include <cstdlib>
#include <cstring>

namespace virodada::x11 {

Conn::~Conn() {
    if (c) xcb_disconnect(c);
}

std::string error_text(const xcb_generic_error_t* e) {
    if (!e) return "no reply from the X server";
    return fmt::format("X error {} (request {}.{})", int(e->error_code), int(e->major_code),
                       int(e->minor_code));
}

namespace {

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    auto cookie = xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name);
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookie, nullptr));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

}  // namespace

Result<std::shared_ptr<Conn>> connect(const Server& server) {
    auto conn = std::make_shared<Conn>();
    const char* env = std::getenv("DISPLAY");
    conn->name = server.display ? *server.display : (env ? env : "");
    if (conn->name.empty()) return fail("no X display is set (DISPLAY is empty)");
    int screen_num = 0;
    conn->c = xcb_connect(conn->name.c_str(), &screen_num);
    if (int err = xcb_connection_has_error(conn->c)) {
        return failf("cannot open X display {} (connection error {})", conn->name, err);
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn->c));
    for (int i = 0; it.rem && i < screen_num; ++i) xcb_screen_next(&it);
    if (!it.rem) return failf("X display {} has no screen {}", conn->name, screen_num);
    conn->screen = it.data;
    conn->net_wm_name = intern(conn->c, "_NET_WM_NAME");
    conn->utf8_string = intern(conn->c, "UTF8_STRING");
    conn->wm_state = intern(conn->c, "WM_STATE");
    conn->net_wm_pid = intern(conn->c, "_NET_WM_PID");
    return conn;
}

Result<void> check_shm(Conn& conn) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn.c, &xcb_shm_id);
    if (!ext || !ext->present) {
        return failf("X display {} has no MIT-SHM extension", conn.name);
    }
    // A local segment proves the server shares memory with us (a remote
    // display or a separate IPC namespace cannot).
    int shmid = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    if (shmid < 0) return std::unexpected(Error::from_errno(errno, "create shared memory"));
    void* addr = shmat(shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        int e = errno;
        shmctl(shmid, IPC_RMID, nullptr);
        return std::unexpected(Error::from_errno(e, "attach shared memory"));
    }
    xcb_shm_seg_t seg = xcb_generate_id(conn.c);
    xcb_generic_error_t* err = xcb_request_check(conn.c, xcb_shm_attach_checked(conn.c, seg, shmid, 0));
    shmctl(shmid, IPC_RMID, nullptr);
    Result<void> result;
    if (err) {
        result = failf("X display {} cannot share memory with this process: {}", conn.name,
                       error_text(err));
        std::free(err);
    } else {
        xcb_shm_detach(conn.c, seg);
        xcb_flush(conn.c);
    }
    shmdt(addr);
    return result;
}

std::optional<std::string> property(Conn& conn, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    if (prop == XCB_ATOM_NONE) return std::nullopt;
    auto cookie = xcb_get_property(conn.c, 0, w, prop, type, 0, 4096);
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(conn.c, cookie, nullptr));
    if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
    int len = xcb_get_property_value_length(r.get());
    auto* data = static_cast<const char*>(xcb_get_property_value(r.get()));
    return std::string(data, data + len);
}

namespace {

std::string atom_name(Conn& conn, xcb_atom_t a) {
    Reply<xcb_get_atom_name_reply_t> r(
        xcb_get_atom_name_reply(conn.c, xcb_get_atom_name(conn.c, a), nullptr));
    if (!r) return {};
    return std::string(xcb_get_atom_name_name(r.get()), size_t(xcb_get_atom_name_name_length(r.get())));
}

std::string output_name(Conn& conn, xcb_randr_output_t out) {
    Reply<xcb_randr_get_output_info_reply_t> r(xcb_randr_get_output_info_reply(
        conn.c, xcb_randr_get_output_info(conn.c, out, XCB_CURRENT_TIME), nullptr));
    if (!r) return {};
    return std::string(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(r.get())),
                       size_t(xcb_randr_get_output_info_name_length(r.get())));
}

}  // namespace

Result<std::vector<Monitor>> list_monitors(Conn& conn) {
    std::vector<Monitor> out;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn.c, &xcb_randr_id);
    if (ext && ext->present) {
        Reply<xcb_randr_query_version_reply_t> ver(xcb_randr_query_version_reply(
            conn.c, xcb_randr_query_version(conn.c, 1, 5), nullptr));
        if (ver && (ver->major_version > 1 || ver->minor_version >= 5)) {
            Reply<xcb_randr_get_monitors_reply_t> mons(xcb_randr_get_monitors_reply(
                conn.c, xcb_randr_get_monitors(conn.c, conn.root(), 1), nullptr));
            if (mons) {
                for (auto it = xcb_randr_get_monitors_monitors_iterator(mons.get()); it.rem;
                     xcb_randr_monitor_info_next(&it)) {
                    const xcb_randr_monitor_info_t* m = it.data;
                    Monitor mon;
                    mon.x = m->x;
                    mon.y = m->y;
                    mon.width = m->width;
                    mon.height = m->height;
                    mon.primary = m->primary != 0;
                    int n = xcb_randr_monitor_info_outputs_length(m);
                    if (n > 0) {
                        xcb_randr_output_t first = xcb_randr_monitor_info_outputs(m)[0];
                        mon.id = std::to_string(first);
                        mon.name = output_name(conn, first);
                    } else {
                        // A monitor made with no output (xrandr --setmonitor): its
                        // name atom is the only stable handle it has.
                        mon.id = std::to_string(m->name);
                    }
                    if (mon.name.empty()) mon.name = atom_name(conn, m->name);
                    out.push_back(std::move(mon));
                }
            }
        }
    }
    if (out.empty()) {
        // No RandR monitors: the whole screen is one display.
        Monitor mon;
        mon.id = "0";
        mon.name = "screen";
        mon.width = conn.screen->width_in_pixels;
        mon.height = conn.screen->height_in_pixels;
        mon.primary = true;
        out.push_back(std::move(mon));
    }
    return out;
}

namespace {

bool has_wm_state(Conn& conn, xcb_window_t w) {
    return property(conn, w, conn.wm_state, XCB_GET_PROPERTY_TYPE_ANY).has_value();
}

// The window that carries the application's properties: the top-level
// itself, or (under a reparenting window manager) the descendant with
// WM_STATE.
xcb_window_t client_of(Conn& conn, xcb_window_t w, int depth) {
    if (has_wm_state(conn, w)) return w;
    if (depth == 0) return XCB_WINDOW_NONE;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn.c, xcb_query_tree(conn.c, w), nullptr));
    if (!tree) return XCB_WINDOW_NONE;
    xcb_window_t* kids = xcb_query_tree_children(tree.get());
    for (int i = 0, n = xcb_query_tree_children_length(tree.get()); i < n; ++i) {
        if (xcb_window_t found = client_of(conn, kids[i], depth - 1)) return found;
    }
    return XCB_WINDOW_NONE;
}

}  // namespace

Result<std::vector<Window>> list_windows(Conn& conn) {
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(conn.c, xcb_query_tree(conn.c, conn.root()), nullptr));
    if (!tree) return failf("cannot list the windows of X display {}", conn.name);
    xcb_window_t* kids = xcb_query_tree_children(tree.get());
    int n = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> attr_cookies;
    std::vector<xcb_get_geometry_cookie_t> geo_cookies;
    for (int i = 0; i < n; ++i) {
        attr_cookies.push_back(xcb_get_window_attributes(conn.c, kids[i]));
        geo_cookies.push_back(xcb_get_geometry(conn.c, kids[i]));
    }
    std::vector<Window> out;
    for (int i = 0; i < n; ++i) {
        Reply<xcb_get_window_attributes_reply_t> attr(
            xcb_get_window_attributes_reply(conn.c, attr_cookies[i], nullptr));
        Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(conn.c, geo_cookies[i], nullptr));
        if (!attr || !geo) continue;  // gone meanwhile
        if (attr->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
        Window w;
        w.toplevel = kids[i];
        xcb_window_t client = client_of(conn, kids[i], 3);
        w.id = client ? client : kids[i];
        w.viewable = attr->map_state == XCB_MAP_STATE_VIEWABLE;
        double bw = geo->border_width;
        w.frame = {double(geo->x), double(geo->y), geo->width + 2 * bw, geo->height + 2 * bw};
        w.title = property(conn, w.id, conn.net_wm_name, conn.utf8_string);
        if (!w.title) w.title = property(conn, w.id, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
        if (auto cls = property(conn, w.id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
            // "instance\0class\0"
            auto nul = cls->find('\0');
            if (nul != std::string::npos) {
                std::string klass = cls->substr(nul + 1);
                if (auto end = klass.find('\0'); end != std::string::npos) klass.resize(end);
                w.app_id = klass;
            }
        }
        if (auto pid = property(conn, w.id, conn.net_wm_pid, XCB_ATOM_CARDINAL); pid && pid->size() >= 4) {
            uint32_t v = 0;
            std::memcpy(&v, pid->data(), 4);
            w.pid = int(v);
        }
        out.push_back(std::move(w));
    }
    return out;
}

}  // namespace virodada::x11
