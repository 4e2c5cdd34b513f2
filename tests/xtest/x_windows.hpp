#pragma once
// Windows a test puts on the Xvfb screen: solid colour rectangles with the
// properties that identify an application's window. The server paints a
// window's background itself, so no drawing loop is needed.

#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace vd_test {

// The screen's 32-bit true-colour visual, which a compositing manager
// blends; 0 when it has none.
inline xcb_visualid_t argb_visual(const xcb_screen_t* screen) {
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
        if (d.data->depth != 32) continue;
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
            if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) return v.data->visual_id;
        }
    }
    return 0;
}

class XScreen {
public:
    XScreen() {
        c_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c_)) return;
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        net_wm_name_ = atom("_NET_WM_NAME");
        utf8_ = atom("UTF8_STRING");
        pid_ = atom("_NET_WM_PID");
    }
    ~XScreen() {
        for (xcb_window_t w : windows_) xcb_destroy_window(c_, w);
        sync();
        xcb_disconnect(c_);
    }
    bool ok() const { return screen_ != nullptr; }
    xcb_connection_t* conn() const { return c_; }

    struct Spec {
        int x, y, w, h;
        uint32_t rgb;  // 0xRRGGBB
        std::optional<std::string> title;
        std::optional<std::string> app_class;
        std::optional<int> pid;
        // Handed to the window manager, which can then activate it; otherwise
        // override-redirect, where the manager never sees it.
        bool managed = false;
    };

    xcb_window_t open(const Spec& s) {
        xcb_window_t w = xcb_generate_id(c_);
        uint32_t values[2] = {s.rgb, s.managed ? 0u : 1u};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root, int16_t(s.x), int16_t(s.y), uint16_t(s.w),
                          uint16_t(s.h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        name(w, s);
        xcb_map_window(c_, w);
        windows_.push_back(w);
        sync();
        return w;
    }

    // The title, class and pid the spec gives the window.
    void name(xcb_window_t w, const Spec& s) {
        if (s.title) {
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, net_wm_name_, utf8_, 8, uint32_t(s.title->size()),
                                s.title->data());
        }
        if (s.app_class) {
            std::string v = "virodada";
            v.push_back('\0');
            v += *s.app_class;
            v.push_back('\0');
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                                uint32_t(v.size()), v.data());
        }
        if (s.pid) {
            uint32_t p = uint32_t(*s.pid);
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, pid_, XCB_ATOM_CARDINAL, 32, 1, &p);
        }
    }

    // A see-through window (a 32-bit visual, as a compositing manager
    // blends it) filled with `argb`, premultiplied; 0 when the server has
    // no such visual.
    xcb_window_t open_translucent(const Spec& s, uint32_t argb) {
        const xcb_visualid_t visual = argb_visual(screen_);
        if (!visual) return 0;
        xcb_colormap_t map = xcb_generate_id(c_);
        xcb_create_colormap(c_, XCB_COLORMAP_ALLOC_NONE, map, screen_->root, visual);
        xcb_window_t w = xcb_generate_id(c_);
        uint32_t values[4] = {argb, 0, s.managed ? 0u : 1u, map};
        xcb_create_window(c_, 32, w, screen_->root, int16_t(s.x), int16_t(s.y), uint16_t(s.w), uint16_t(s.h), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_COLORMAP, values);
        name(w, s);
        xcb_map_window(c_, w);
        windows_.push_back(w);
        sync();
        return w;
    }

    // Fills a part of a window with a pixel value (0xAARRGGBB on a 32-bit one).
    void fill(xcb_window_t w, int x, int y, int width, int height, uint32_t pixel) {
        xcb_gcontext_t gc = xcb_generate_id(c_);
        xcb_create_gc(c_, gc, w, XCB_GC_FOREGROUND, &pixel);
        xcb_rectangle_t r{int16_t(x), int16_t(y), uint16_t(width), uint16_t(height)};
        xcb_poly_fill_rectangle(c_, w, gc, 1, &r);
        xcb_free_gc(c_, gc);
        sync();
    }

    void close(xcb_window_t w) {
        xcb_destroy_window(c_, w);
        std::erase(windows_, w);
        sync();
    }

    void raise(xcb_window_t w) {
        uint32_t mode = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_STACK_MODE, &mode);
        sync();
    }

    void warp_pointer(int x, int y) {
        xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, int16_t(x), int16_t(y));
        sync();
    }

    // Waits until the server has handled everything sent so far.
    void sync() {
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }

private:
    xcb_atom_t atom(const char* name) {
        auto r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(std::strlen(name)), name), nullptr);
        xcb_atom_t a = r ? r->atom : 0;
        std::free(r);
        return a;
    }

    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_atom_t net_wm_name_ = 0, utf8_ = 0, pid_ = 0;
    std::vector<xcb_window_t> windows_;
};

// The colour (0xRRGGBB) of pixel (x, y) of a BGRX picture.
inline uint32_t pixel_at(const uint8_t* data, uint32_t stride, uint32_t x, uint32_t y) {
    const uint8_t* p = data + size_t(y) * stride + size_t(x) * 4;
    return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

}  // namespace vd_test

#define VD_REQUIRE_DISPLAY()                                                                  \
    do {                                                                                      \
        const char* d_ = std::getenv("DISPLAY");                                              \
        if (!d_ || !*d_) GTEST_SKIP() << "DISPLAY is not set: start an X server (scripts/dev-services start)"; \
    } while (0)
