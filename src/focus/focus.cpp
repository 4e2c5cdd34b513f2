#include "focus/focus.hpp"

#include <unistd.h>

#include "chrome/chrome.hpp"
#include "linux_rt/linux_rt.hpp"
#include "overlay/linux.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/desktop/x11_window.hpp"

namespace virodada::focus::linux {

namespace x11 = desktop::x11;

void raise_setup() {
    if (!linux_rt::is_main_thread()) return;
    auto* host = desktop::Host::current();
    if (!host) return;
    desktop::Window* main = nullptr;
    for (auto* w : host->windows()) {
        if (w->title() == chrome::kMainTitle) {
            main = w;
            break;
        }
    }
    if (!main) return;
    // Off every desktop but the current one, as a window that moves to the
    // active desktop when raised.
    x11::set_state(main->native_id(), x11::WmState::sticky, false);
    if (main->iconified()) main->restore();
    main->show();
    x11::activate(main->native_id());
    x11::raise(main->native_id());
}

void activate_bundle(std::string_view app_id) {
    if (!linux_rt::is_main_thread() || !desktop::Host::current()) return;
    for (auto w : x11::client_windows()) {
        if (x11::wm_class(w) == app_id) {
            x11::activate(w);
            return;
        }
    }
}

std::optional<std::string> front_other_bundle() {
    if (!linux_rt::is_main_thread() || !desktop::Host::current()) return std::nullopt;
    // Asked every frame: the server is asked again only once the active
    // window changed (main thread only, as the cache).
    static std::optional<std::string> known;
    if (!x11::active_window_may_have_changed()) return known;
    known.reset();
    auto active = x11::active_window();
    if (!active) return std::nullopt;
    auto cls = x11::wm_class(*active);
    if (!cls || *cls == chrome::kAppId || x11::pid_of(*active) == int(::getpid())) return std::nullopt;
    known = cls;
    return cls;
}

std::optional<bool> setup_is_frontmost() {
    if (!linux_rt::is_main_thread()) return std::nullopt;
    auto* w = overlay::linux::window(chrome::kMainTitle);
    if (!w || w->iconified()) return false;
    return x11::active_window() == w->native_id();
}

}  // namespace virodada::focus::linux
