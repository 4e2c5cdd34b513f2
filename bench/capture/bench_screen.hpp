#pragma once
// The windows the capture benchmarks put on a screen: plain ones (framed by
// the window manager, or override-redirect), see-through ones, and the
// capture-area guide as the app draws it.
#include <xcb/xcb.h>

#include "tests/xtest/x_windows.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

struct Screen {
    xcb_connection_t* c = nullptr;
    xcb_screen_t* s = nullptr;

    // Connects to DISPLAY; false, with a word on stderr, when it cannot.
    bool connect(const char* program) {
        c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c)) {
            std::fprintf(stderr, "%s: cannot open the X display\n", program);
            return false;
        }
        s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        return true;
    }

    void sync() const { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

    // Managed windows are framed by the window manager; the others are
    // override-redirect.
    xcb_window_t open(int x, int y, int w, int h, uint32_t rgb, bool managed = false, const char* cls = nullptr) const {
        xcb_window_t id = xcb_generate_id(c);
        uint32_t values[2] = {rgb, managed ? 0u : 1u};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, s->root, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                          values);
        if (cls) {
            const std::string both = std::string(cls) + '\0' + cls + '\0';
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                                uint32_t(both.size()), both.data());
        }
        xcb_map_window(c, id);
        return id;
    }

    xcb_window_t open_argb(int x, int y, int w, int h) const {
        const xcb_visualid_t visual = vd_test::argb_visual(s);
        if (!visual) return 0;
        xcb_colormap_t map = xcb_generate_id(c);
        xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, map, s->root, visual);
        xcb_window_t id = xcb_generate_id(c);
        uint32_t values[4] = {0x73000000, 0, 1, map};
        xcb_create_window(c, 32, id, s->root, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_COLORMAP, values);
        xcb_map_window(c, id);
        return id;
    }

    void fill(xcb_window_t w, int x, int y, int width, int height, uint32_t pixel) const {
        xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, w, XCB_GC_FOREGROUND, &pixel);
        xcb_rectangle_t r{int16_t(x), int16_t(y), uint16_t(width), uint16_t(height)};
        xcb_poly_fill_rectangle(c, w, gc, 1, &r);
        xcb_free_gc(c, gc);
    }

    // The capture-area guide over the whole screen: dimming, a clear
    // middle, a 2-pixel outline round it; 0 without a 32-bit visual.
    xcb_window_t open_guide() const {
        const xcb_window_t guide = open_argb(0, 0, s->width_in_pixels, s->height_in_pixels);
        if (guide) draw_guide(guide);
        return guide;
    }

    // What the guide shows, drawn again each time it is mapped (the server
    // gives a window mapped again its background).
    void draw_guide(xcb_window_t guide) const {
        const int W = s->width_in_pixels, H = s->height_in_pixels;
        const int gx = W / 10, gy = H / 8, gw = W * 4 / 5, gh = H * 3 / 4;
        fill(guide, 0, 0, W, H, 0x73000000);
        fill(guide, gx, gy, gw, gh, 0);
        for (auto [rx, ry, rw, rh] : {std::array{gx - 2, gy - 2, gw + 4, 2}, std::array{gx - 2, gy + gh, gw + 4, 2},
                                      std::array{gx - 2, gy, 2, gh}, std::array{gx + gw, gy, 2, gh}}) {
            fill(guide, rx, ry, rw, rh, 0xFF61E1BF);
        }
    }
};

}  // namespace bench
