#pragma once
// The xcb connection and the property reads the capture uses. Internal to
// the X11 backend.

#include <xcb/xcb.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/malloc_ptr.hpp"
#include "platform/x11/x11.hpp"

namespace virodada::x11 {

template <class T>
using Reply = MallocPtr<T>;

struct Conn {
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
    std::string name;  // the display as the user would name it
    xcb_atom_t net_wm_name = 0, utf8_string = 0, wm_state = 0, net_wm_pid = 0;

    ~Conn();
    xcb_window_t root() const { return screen->root; }
};

// An xcb connection that has finished its set-up and answered one request
// within kAnswerDeadline, with the screen its name chose. The caller owns
// `c` (xcb_disconnect).
struct Opened {
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
    std::string name;
};
Result<Opened> open_connection(const Server& server);

Result<std::shared_ptr<Conn>> connect(const Server& server);
std::string error_text(const xcb_generic_error_t* e);
// MIT-SHM is present and a segment can be attached.
Result<void> check_shm(Conn& conn);

std::optional<std::string> property(Conn& conn, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type);
Result<std::vector<Monitor>> list_monitors(Conn& conn);
Result<std::vector<Window>> list_windows(Conn& conn);

}  // namespace virodada::x11
