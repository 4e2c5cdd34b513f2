#include "app/viewport/viewport.hpp"

#include <cmath>
#include <map>

#include <imgui.h>
#include <imgui_internal.h>

#include "chrome/chrome.hpp"
#include "overlay/linux.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/desktop/x11_window.hpp"

namespace virodada::app::viewport {

namespace {

namespace ovl = overlay::linux;

int level_number(Level level) {
    switch (level) {
        case Level::floating: return ovl::kFloatingLevel;
        case Level::cover: return ovl::kCoverLevel;
        case Level::above_cover: return ovl::kAboveCoverLevel;
    }
    return ovl::kFloatingLevel;
}

class DesktopViewports final : public Viewports {
public:
    ~DesktopViewports() override {
        if (hooked_ && root_) ImGui::RemoveContextHook(root_, hook_id_);
    }

    void open_hidden(const Spec& spec) override {
        auto* host = desktop::Host::current();
        if (!host) return;
        opened(*host, spec);
    }

    void show(const Spec& spec, const std::function<void()>& contents) override {
        auto* host = desktop::Host::current();
        ImGuiContext* outer = ImGui::GetCurrentContext();
        if (!host || !outer) return;
        watch_root(outer);
        auto* found = opened(*host, spec);
        if (!found) return;
        auto& slot = *found;
        auto& w = *slot.window;
        apply_shape(slot, spec);
        const bool appearing = !w.visible() || !slot.ever_shown;
        if (!w.visible()) {
            // What the window manager reads as it maps the window goes on
            // before every map: a placement asked for while it was hidden,
            // and an overlay's states, which the manager dropped when the
            // window was last hidden.
            if (slot.pending) {
                ovl::prepare_unmapped(w, slot.pending->top_left, slot.pending->size);
                slot.pending.reset();
            } else if (spec.overlay) {
                const auto now = w.size();
                ovl::prepare_unmapped(w, std::nullopt, {float(now.width), float(now.height)});
            }
            shape_round(slot, spec);
            if (spec.overlay) ovl::before_map(w, level_number(*spec.overlay), !spec.never_focused);
            w.show();
        }
        slot.ever_shown = true;
        if (appearing) slot.focus_asks = spec.takes_keyboard ? kFocusAsks : 0;
        ask_focus(slot);
        // A placement asked for while the window was shown.
        if (slot.pending) {
            ovl::prepare(spec.title, slot.pending->top_left, slot.pending->size);
            slot.pending.reset();
        }
        shape_round(slot, spec);
        slot.drawn_in = outer->FrameCount;
        w.begin_frame();
        ImGuiIO& io = ImGui::GetIO();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
        ImGui::Begin("##viewport", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
        ImGui::PopStyleVar(2);
        contents();
        ImGui::End();
        w.end_frame();
    }

    // Applied by the next `show`, which opens and shows the window first.
    void prepare(std::string_view title, std::optional<overlay::Vec2> top_left, overlay::Vec2 size) override {
        auto& pending = windows_[std::string(title)].pending;
        if (!top_left && pending) top_left = pending->top_left;
        pending = Prepared{top_left, size};
    }
    void configure(std::string_view title, overlay::Region drag_region, float zoom) override {
        ovl::configure(title, drag_region, zoom);
    }
    void set_level(std::string_view title, Level level) override {
        if (level == Level::cover)
            ovl::cover_display(title);
        else
            ovl::raise_over_cover(title, level == Level::above_cover);
    }
    std::optional<overlay::Vec2> position(std::string_view title) override { return ovl::position(title); }
    bool take_close_request(std::string_view title) override {
        auto it = windows_.find(title);
        if (it == windows_.end() || !it->second.window || !it->second.window->close_requested()) return false;
        it->second.window->set_close_requested(false);
        return true;
    }
    void bring_forward(std::string_view title) override {
        auto it = windows_.find(title);
        if (it == windows_.end() || !it->second.window) return;
        auto& w = *it->second.window;
        if (w.iconified()) w.restore();
        w.focus();
    }
    std::optional<uint32_t> native_id(std::string_view title) override {
        auto it = windows_.find(title);
        if (it == windows_.end() || !it->second.window) return std::nullopt;
        return it->second.window->native_id();
    }
    bool dragging(std::string_view title) override { return ovl::dragging(title); }
    bool composited() override { return !desktop::Host::current() || desktop::x11::compositing(); }

    // Asked every frame; the server is asked again only once the window or
    // the monitors changed.
    std::optional<float> monitor_height(std::string_view title) override {
        auto* host = desktop::Host::current();
        if (!host) return std::nullopt;
        const desktop::Window* named = nullptr;
        for (const auto* w : host->windows()) {
            if (w->title() == title) named = w;
        }
        if (!named) return std::nullopt;
        const HeightAsked asked{named, named->native_id(), named->geometry_changes(), host->monitor_changes()};
        auto& known = heights_[std::string(title)];
        if (known.first == asked && known.second) return known.second;
        // An unknown height (a window not yet mapped) is asked again.
        known = {asked, monitor_height_now(*host, title)};
        return known.second;
    }
    static std::optional<float> monitor_height_now(desktop::Host& host, std::string_view title) {
        auto* w = ovl::window(title);
        if (!w) return std::nullopt;
        auto p = w->position();
        auto s = w->size();
        int cx = p.x + s.width / 2, cy = p.y + s.height / 2;
        for (const auto& m : host.monitors()) {
            const auto& f = m.frame;
            if (cx >= f.x && cx < f.x + f.width && cy >= f.y && cy < f.y + f.height) return float(f.height);
        }
        return std::nullopt;
    }

private:
    // The window, its geometry count and the monitors' count an answer was
    // worked out for.
    struct HeightAsked {
        const desktop::Window* window = nullptr;
        uint32_t id = 0;
        uint64_t geometry = 0, monitors = 0;
        bool operator==(const HeightAsked&) const = default;
    };
    std::map<std::string, std::pair<HeightAsked, std::optional<float>>, std::less<>> heights_;

    struct Prepared {
        std::optional<overlay::Vec2> top_left;
        overlay::Vec2 size;
    };
    struct Slot {
        std::unique_ptr<desktop::Window> window;
        int drawn_in = -1;
        std::optional<Prepared> pending;
        desktop::Size shaped;  // the size the round shape was cut for
        std::optional<std::vector<desktop::x11::ShapeRect>> cut;  // the rectangles the window is cut to
        bool ever_shown = false;
        int focus_asks = 0;  // frames left in which to ask for the focus
    };

    // The window manager answers a request for the focus when it will, and
    // may refuse one; a window that wants the keyboard asks again in its
    // next frames, for a second or so, until it has it.
    static constexpr int kFocusAsks = 30;

    // The slot of `spec`'s window, opened (hidden) when missing; none when
    // the host cannot open it.
    Slot* opened(desktop::Host& host, const Spec& spec) {
        auto& slot = windows_[std::string(spec.title)];
        if (!slot.window) {
            desktop::WindowOptions o;
            o.title = std::string(spec.title);
            o.app_id = std::string(chrome::kAppId);
            o.app_instance = "virodada";
            o.size = {std::max(1, int(std::lround(spec.size.x))), std::max(1, int(std::lround(spec.size.y)))};
            o.transparent = spec.transparent;
            o.decorated = spec.decorated;
            o.resizable = spec.decorated;
            o.focus_on_show = spec.decorated;
            if (spec.min_size) o.min_size = desktop::Size{int(std::lround(spec.min_size->x)), int(std::lround(spec.min_size->y))};
            o.clear_colour = {0.f, 0.f, 0.f, spec.transparent ? 0.f : 1.f};
            // Mapped by `show`, once its shape, place and states are set.
            o.visible = false;
            auto window = host.open(o);
            if (!window) return nullptr;
            slot.window = std::move(*window);
        }
        return &slot;
    }

    static void apply_shape(Slot& slot, const Spec& spec) {
        auto& w = *slot.window;
        if (!spec.shape) {
            if (slot.cut) {
                desktop::x11::shape_clear(w.native_id());
                slot.cut.reset();
                slot.shaped = {};
            }
            return;
        }
        std::vector<desktop::x11::ShapeRect> rects;
        rects.reserve(spec.shape->size());
        for (const auto& r : *spec.shape) {
            // Whole pixels that hold all of the rectangle.
            int x0 = int(std::floor(r.x)), y0 = int(std::floor(r.y));
            int x1 = int(std::ceil(r.x + r.width)), y1 = int(std::ceil(r.y + r.height));
            if (x1 > x0 && y1 > y0) rects.push_back({x0, y0, x1 - x0, y1 - y0});
        }
        if (slot.cut == rects) return;
        desktop::x11::shape_rects(w.native_id(), rects);
        slot.cut = std::move(rects);
    }

    static void shape_round(Slot& slot, const Spec& spec) {
        auto& w = *slot.window;
        if (!spec.round || w.size() == slot.shaped) return;
        slot.shaped = w.size();
        desktop::x11::shape_ellipse(w.native_id(), slot.shaped.width, slot.shaped.height);
    }

    static void ask_focus(Slot& slot) {
        if (slot.focus_asks <= 0) return;
        auto& w = *slot.window;
        if (w.focused()) {
            slot.focus_asks = 0;
            return;
        }
        --slot.focus_asks;
        // As the user's own request: the window manager grants those.
        desktop::x11::activate(w.native_id());
        w.focus();
    }

    // The windows follow the root window's frames: one that the root's last
    // frame did not draw is hidden as the next one begins, and a repaint it
    // still asked for is done with an empty frame, so a hidden window never
    // keeps the loop busy.
    void watch_root(ImGuiContext* outer) {
        if (hooked_) return;
        root_ = outer;
        ImGuiContextHook hook;
        hook.Type = ImGuiContextHookType_NewFramePost;
        hook.UserData = this;
        hook.Callback = [](ImGuiContext* ctx, ImGuiContextHook* h) {
            static_cast<DesktopViewports*>(h->UserData)->root_frame_began(ctx->FrameCount);
        };
        hook_id_ = ImGui::AddContextHook(outer, &hook);
        hooked_ = true;
    }

    void root_frame_began(int frame) {
        for (auto& [title, slot] : windows_) {
            if (!slot.window || slot.drawn_in >= frame - 1) continue;
            if (slot.window->visible()) slot.window->hide();
            if (slot.window->due()) {
                slot.window->begin_frame();
                slot.window->end_frame();
            }
        }
    }

    std::map<std::string, Slot, std::less<>> windows_;
    ImGuiContext* root_ = nullptr;
    ImGuiID hook_id_ = 0;
    bool hooked_ = false;
};

}  // namespace

std::shared_ptr<Viewports> desktop() { return std::make_shared<DesktopViewports>(); }

bool escape_for_window() {
    if (!key_pressed(ImGuiKey_Escape, false)) return false;
    ImGuiContext& g = *ImGui::GetCurrentContext();
    if (g.OpenPopupStack.Size == 0) return true;
    ImGui::ClosePopupToLevel(g.OpenPopupStack.Size - 1, true);
    return false;
}

}  // namespace virodada::app::viewport
