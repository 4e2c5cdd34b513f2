#include "app/material/material.hpp"

#include <set>

#include "linux_rt/linux_rt.hpp"
#include "overlay/linux.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/desktop/x11_window.hpp"

namespace virodada::app::material {

namespace {
thread_local std::set<uint32_t> g_applied;  // native window ids
// Whether the compositor blurs, as asked when a window was last given its look.
thread_local bool g_blurred = false;
}

void apply(std::string_view window_title) {
    if (!linux_rt::is_main_thread()) return;
    // Asked every frame: a window already given its look is known by its
    // id, without asking the server whether it is shown.
    if (auto* host = desktop::Host::current()) {
        for (auto* w : host->windows()) {
            if (w->title() == window_title && g_applied.contains(w->native_id())) return;
        }
    }
    auto* w = overlay::linux::window(window_title);
    if (!w || !g_applied.insert(w->native_id()).second) return;
    w->set_clear_colour({0.f, 0.f, 0.f, 0.f});
    desktop::x11::ask_blur_behind(w->native_id());
    g_blurred = desktop::x11::blurs_behind();
}

ui::Color fill(ui::Color translucent) { return g_blurred ? translucent : translucent.with_alpha(255); }

}  // namespace virodada::app::material
