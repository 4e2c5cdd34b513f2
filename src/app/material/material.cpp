#include "app/material/material.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "linux_rt/linux_rt.hpp"
#include "overlay/linux.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/desktop/x11_window.hpp"

namespace virodada::app::material {

namespace {
// The windows given their look, each with its native id.
thread_local std::set<std::pair<const desktop::Window*, uint32_t>> g_applied;
// Whether the compositor blurs, as asked when it last may have changed.
thread_local bool g_blurred = false;
}

void apply(std::string_view window_title) {
    if (!linux_rt::is_main_thread()) return;
    auto* host = desktop::Host::current();
    if (!host) return;
    // Asked every frame, and answered from the events the host reads: the
    // compositing manager or its blur may come and go while the app runs
    // (the blur effect turned off, compositing suspended), and the fill
    // follows.
    if (desktop::x11::blur_may_have_changed()) g_blurred = desktop::x11::blurs_behind();
    // Only windows open now are remembered: a window closed, or one of an
    // earlier X connection (each new server numbers its windows alike), is
    // no window that may open later with its id or in its place.
    std::erase_if(g_applied, [host](const auto& applied) {
        return std::ranges::none_of(host->windows(), [&](const desktop::Window* w) {
            return w == applied.first && w->native_id() == applied.second;
        });
    });
    // A window already given its look is known without asking the server
    // whether it is shown.
    for (auto* w : host->windows()) {
        if (w->title() == window_title && g_applied.contains({w, w->native_id()})) return;
    }
    auto* w = overlay::linux::window(window_title);
    if (!w || !g_applied.insert({w, w->native_id()}).second) return;
    w->set_clear_colour({0.f, 0.f, 0.f, 0.f});
    // Kept for the window's life: a blur effect loaded later reads it.
    desktop::x11::ask_blur_behind(w->native_id());
}

ui::Color fill(ui::Color translucent) { return g_blurred ? translucent : translucent.with_alpha(255); }

}  // namespace virodada::app::material
