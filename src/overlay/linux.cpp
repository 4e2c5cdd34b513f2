#include "overlay/linux.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <string>

#include "linux_rt/linux_rt.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/desktop/x11_window.hpp"

namespace virodada::overlay::linux {

namespace {

using desktop::Host;
using desktop::MouseEvent;
using desktop::x11::WmState;

struct Target {
    uint32_t window = 0;
    Region region;
};

// Both points in root coordinates, taken at the press.
struct Drag {
    Vec2 start_pointer;
    Vec2 start_origin;
    uint32_t window = 0;
    Vec2 origin;  // where we last asked the window to go
};

using Clock = std::chrono::steady_clock;

// A drag that has ended: where it put the window, until the window is seen
// there (a managed window moves when its manager gets to it).
struct Settling {
    uint32_t window = 0;
    Vec2 origin;
    Clock::time_point until;
};

// What an overlay window should have, by window id: its level (0 when none
// was set), whether it is an overlay at all (on every desktop, out of task
// lists), when its manager's record is next read, and the level it was
// last raised for.
struct Kept {
    int level = 0;
    bool overlay = false;
    Clock::time_point next_check{};
    int raised_for = 0;
    uint32_t owner = 0;  // the cover it was last made transient for
};

constexpr auto kSettleLimit = std::chrono::milliseconds(500);
// How often a mapped overlay's states are read back; a request the manager
// has not yet carried out is not sent again sooner either.
constexpr auto kCheckEvery = std::chrono::milliseconds(250);

// Main-thread tables: drag targets by title (replaced on every configure,
// never removed: a closed window's entry cannot match a new window, which
// has another id), the host the mouse filter is installed on, the drag in
// progress or settling, and what each overlay window should have.
thread_local std::map<std::string, Target, std::less<>> g_targets;
thread_local Host* g_filter_host = nullptr;
thread_local std::optional<Drag> g_drag;
thread_local std::optional<Settling> g_settling;
thread_local std::map<uint32_t, Kept> g_kept;

bool diagnostics() { return std::getenv("VIRODADA_DIAG_DIR") != nullptr; }

RectF frame_of(const desktop::Window& w) {
    auto p = w.position();
    auto s = w.size();
    return {float(p.x), float(p.y), float(s.width), float(s.height)};
}

// The work area of the monitor holding the window's top-left corner (the
// first monitor when none does).
std::optional<RectF> visible_frame(const RectF& frame) {
    auto* host = Host::current();
    if (!host) return std::nullopt;
    auto monitors = host->monitors();
    if (monitors.empty()) return std::nullopt;
    const desktop::Monitor* pick = &monitors.front();
    for (const auto& m : monitors) {
        const auto& f = m.frame;
        if (frame.x >= f.x && frame.x < f.x + f.width && frame.y >= f.y && frame.y < f.y + f.height) pick = &m;
    }
    const auto& a = pick->work_area;
    return RectF{float(a.x), float(a.y), float(a.width), float(a.height)};
}

desktop::Window* main_thread_window(std::string_view title) {
    if (!linux_rt::is_main_thread()) return nullptr;
    return window(title);
}

bool has(const std::vector<WmState>& states, WmState s) {
    return std::find(states.begin(), states.end(), s) != states.end();
}

// A mapped window of ours at the cover level, other than `besides`; 0 when
// there is none.
uint32_t mapped_cover(uint32_t besides) {
    for (const auto& [id, k] : g_kept) {
        if (id != besides && k.level == kCoverLevel && desktop::x11::mapped(id)) return id;
    }
    return 0;
}

// Asks the manager again for whatever of the window's overlay states its
// record of the mapped window lacks.
void keep_states(desktop::Window& w, bool now) {
    uint32_t id = w.native_id();
    auto& k = g_kept[id];
    if (!k.overlay && k.level == 0) return;
    auto at = Clock::now();
    if (!now && at < k.next_check) return;
    k.next_check = at + kCheckEvery;
    if (!desktop::x11::mapped(id)) return;
    auto states = desktop::x11::states(id);
    if (k.level != 0) {
        if (!has(states, WmState::above)) desktop::x11::set_state(id, WmState::above, true);
        bool cover = k.level == kCoverLevel;
        if (has(states, WmState::fullscreen) != cover) desktop::x11::set_state(id, WmState::fullscreen, cover);
        if (k.level == kAboveCoverLevel && k.raised_for != k.level) desktop::x11::raise(id);
        k.raised_for = k.level;
        // Above "above" windows a window manager keeps a focused
        // full-screen one (openbox, mutter, KWin): the cover, which takes
        // the keyboard. A window that belongs to it stays above it, and it
        // keeps the keyboard (Enter, Escape keep their meaning there).
        const uint32_t owner = k.level == kAboveCoverLevel ? mapped_cover(id) : 0;
        if (owner != k.owner) {
            desktop::x11::set_transient_for(id, owner);
            k.owner = owner;
        }
    }
    if (k.overlay) {
        for (auto s : {WmState::skip_taskbar, WmState::skip_pager}) {
            if (!has(states, s)) desktop::x11::set_state(id, s, true);
        }
        // Some managers (openbox) keep stickiness as the desktop number
        // "all desktops" rather than as a state.
        if (!has(states, WmState::sticky) && desktop::x11::desktop_of(id) != desktop::x11::kAllDesktops) {
            desktop::x11::set_state(id, WmState::sticky, true);
        }
    }
}

void set_level(desktop::Window& w, int level) {
    auto& k = g_kept[w.native_id()];
    bool changed = k.level != level;
    k.level = level;
    keep_states(w, changed);
}

bool on_mouse(const MouseEvent& e) {
    if (!linux_rt::is_main_thread() || !e.window) return false;
    auto& w = *e.window;
    uint32_t id = w.native_id();
    if (e.kind == MouseEvent::Kind::down) {
        g_drag.reset();
        Vec2 at{float(e.x), float(e.y)};
        auto t = g_targets.find(w.title());
        if (t == g_targets.end() || t->second.window != id || !t->second.region.contains(at)) return false;
        auto frame = frame_of(w);
        if (diagnostics()) {
            std::fprintf(stderr, "virodada: overlay drag begin title=%s at=%s frame=%s\n", w.title().c_str(),
                         point_text(at).c_str(), frame_text(frame).c_str());
        }
        // The window is at rest under the press, so its place plus the
        // event's own offset is where the pointer was when it was pressed.
        Vec2 origin{frame.x, frame.y};
        g_drag = Drag{{origin.x + at.x, origin.y + at.y}, origin, id, origin};
        g_settling.reset();
        return true;
    }
    if (g_drag && g_drag->window == id) {
        // Once the window moves, an event's window-relative position is
        // relative to wherever the server had the window then, which lags
        // our requests by an unknown number of moves (the window manager
        // answers when it will). The pointer's root position does not
        // depend on the window, so each motion puts the window at the
        // press place plus the pointer's travel since the press. The
        // release comes after the last motion, so it moves nothing further.
        auto to = g_drag->origin;
        if (e.kind == MouseEvent::Kind::dragged) {
            Vec2 screen{float(e.screen_x), float(e.screen_y)};
            to = drag_origin(screen, g_drag->start_pointer, g_drag->start_origin);
            w.set_position({int(std::lround(to.x)), int(std::lround(to.y))});
            g_drag->origin = to;
        }
        if (e.kind == MouseEvent::Kind::up) {
            g_settling = Settling{id, to, Clock::now() + kSettleLimit};
            if (diagnostics()) {
                auto frame = frame_of(w);
                frame.x = to.x;
                frame.y = to.y;
                std::fprintf(stderr, "virodada: overlay drag end frame=%s\n", frame_text(frame).c_str());
            }
            g_drag.reset();
        }
        return true;
    }
    if (e.kind == MouseEvent::Kind::up) g_drag.reset();
    return false;
}

}  // namespace

desktop::Window* window(std::string_view title) {
    auto* host = Host::current();
    if (!host) return nullptr;
    for (auto* w : host->windows()) {
        if (w->title() == title && w->visible()) return w;
    }
    return nullptr;
}

std::optional<RectF> primary_frame() {
    auto* host = Host::current();
    if (!host) return std::nullopt;
    for (const auto& m : host->monitors()) {
        if (m.primary) return RectF{float(m.frame.x), float(m.frame.y), float(m.frame.width), float(m.frame.height)};
    }
    return std::nullopt;
}

void cover_display(std::string_view title) {
    if (auto* w = main_thread_window(title)) set_level(*w, kCoverLevel);
}

void raise_over_cover(std::string_view title, bool raise) {
    if (auto* w = main_thread_window(title)) set_level(*w, raise ? kAboveCoverLevel : kFloatingLevel);
}

std::optional<int> level(std::string_view title) {
    auto* w = main_thread_window(title);
    if (!w) return std::nullopt;
    auto it = g_kept.find(w->native_id());
    return it == g_kept.end() ? 0 : it->second.level;
}

void before_map(desktop::Window& w, int level, bool takes_focus) {
    if (!linux_rt::is_main_thread()) return;
    uint32_t id = w.native_id();
    auto& k = g_kept[id];
    if (k.level == 0) k.level = level;
    k.overlay = true;
    k.raised_for = 0;
    k.next_check = {};
    desktop::x11::MapProperties p;
    p.states = {WmState::skip_taskbar, WmState::skip_pager, WmState::sticky};
    if (k.level != 0) p.states.push_back(WmState::above);
    if (k.level == kCoverLevel) p.states.push_back(WmState::fullscreen);
    p.all_desktops = true;
    p.type = k.level == kCoverLevel ? desktop::x11::WindowType::normal : desktop::x11::WindowType::utility;
    p.takes_focus = takes_focus;
    desktop::x11::set_map_properties(id, p);
}

void prepare_unmapped(desktop::Window& w, std::optional<Vec2> top_left, Vec2 size) {
    if (!linux_rt::is_main_thread()) return;
    auto frame = frame_of(w);
    auto step = plan_prepare(frame, size, top_left, top_left ? primary_frame() : std::nullopt, visible_frame(frame));
    if (step.size) w.set_size({int(std::lround(step.size->x)), int(std::lround(step.size->y))});
    if (step.top_left) {
        int x = int(std::lround(step.top_left->x)), y = int(std::lround(step.top_left->y));
        w.set_position({x, y});
        desktop::x11::ask_position(w.native_id(), x, y);
    } else {
        // Without a new place the window keeps the one it had; asked for as
        // the program's own, or the manager would place it anew at the map.
        auto at = w.position();
        desktop::x11::ask_position(w.native_id(), at.x, at.y);
    }
}

void prepare(std::string_view title, std::optional<Vec2> top_left, Vec2 size) {
    auto* w = main_thread_window(title);
    if (!w) return;
    auto frame = frame_of(*w);
    auto step = plan_prepare(frame, size, top_left, top_left ? primary_frame() : std::nullopt, visible_frame(frame));
    if (step.size) w->set_size({int(std::lround(step.size->x)), int(std::lround(step.size->y))});
    if (step.top_left) w->set_position({int(std::lround(step.top_left->x)), int(std::lround(step.top_left->y))});
}

std::optional<Vec2> position(std::string_view title) {
    auto* w = main_thread_window(title);
    if (!w) return std::nullopt;
    return system_position(frame_of(*w), primary_frame());
}

void configure(std::string_view title, Region drag_region, float zoom) {
    auto* w = main_thread_window(title);
    if (!w) return;
    uint32_t id = w->native_id();
    auto& k = g_kept[id];
    bool first = !k.overlay;
    k.overlay = true;
    keep_states(*w, first);
    auto t = g_targets.find(title);
    if (t == g_targets.end() || t->second.window != id) {
        // Once per window: transparent where nothing is drawn, and taking clicks.
        w->set_clear_colour({0.f, 0.f, 0.f, 0.f});
        desktop::x11::set_click_through(id, false);
    }
    g_targets.insert_or_assign(std::string(title), Target{id, drag_region.scaled(zoom)});
    auto* host = Host::current();
    if (g_filter_host != host) {
        host->set_mouse_filter(on_mouse);
        g_filter_host = host;
    }
}

bool dragging(std::string_view title) {
    auto* w = main_thread_window(title);
    if (!w) return false;
    if (g_drag && g_drag->window == w->native_id()) return true;
    if (!g_settling || g_settling->window != w->native_id()) return false;
    auto frame = frame_of(*w);
    bool there = std::lround(frame.x) == std::lround(g_settling->origin.x) &&
                 std::lround(frame.y) == std::lround(g_settling->origin.y);
    if (there || Clock::now() >= g_settling->until) {
        g_settling.reset();
        return false;
    }
    return true;
}

}  // namespace virodada::overlay::linux
