#include "overlay/capture_indicator.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "chrome/chrome.hpp"
#include "linux_rt/linux_rt.hpp"
#include "overlay/linux.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/desktop/x11_window.hpp"

namespace virodada::overlay::capture_indicator {

namespace {

constexpr float kSmallestShown = 1.f;

enum class Side { top, bottom, left, right };
constexpr Side kSides[] = {Side::top, Side::bottom, Side::left, Side::right};

// Where one edge's window lies for the area (root pixels); the top and
// bottom edges hold the corners. Empty when the area is too small for it.
RectF edge_rect(Side side, const RectF& a) {
    const float b = float(kOuterBorder);
    const float inner = std::max(a.height - 2 * b, 0.f);
    switch (side) {
        case Side::top: return {a.x, a.y, a.width, std::min(b, a.height)};
        case Side::bottom: return a.height > b ? RectF{a.x, a.y + a.height - std::min(b, a.height - b), a.width, std::min(b, a.height - b)} : RectF{};
        case Side::left: return {a.x, a.y + b, std::min(b, a.width), inner};
        case Side::right: return a.width > b ? RectF{a.x + a.width - std::min(b, a.width - b), a.y + b, std::min(b, a.width - b), inner} : RectF{};
    }
    return {};
}

// `whole` less `hole`, both measured from the same corner: up to four
// bands (above, below, left, right of the hole), in whole pixels.
std::vector<desktop::x11::ShapeRect> less(const RectF& whole, const RectF& hole) {
    const int x0 = int(std::floor(whole.x)), y0 = int(std::floor(whole.y));
    const int x1 = int(std::ceil(whole.x + whole.width)), y1 = int(std::ceil(whole.y + whole.height));
    const int hx0 = std::clamp(int(std::floor(hole.x)), x0, x1), hy0 = std::clamp(int(std::floor(hole.y)), y0, y1);
    const int hx1 = std::clamp(int(std::ceil(hole.x + hole.width)), x0, x1);
    const int hy1 = std::clamp(int(std::ceil(hole.y + hole.height)), y0, y1);
    if (hx0 >= hx1 || hy0 >= hy1) return {{x0, y0, x1 - x0, y1 - y0}};
    std::vector<desktop::x11::ShapeRect> out;
    for (desktop::x11::ShapeRect r : {desktop::x11::ShapeRect{x0, y0, x1 - x0, hy0 - y0},
                                      desktop::x11::ShapeRect{x0, hy1, x1 - x0, y1 - hy1},
                                      desktop::x11::ShapeRect{x0, hy0, hx0 - x0, hy1 - hy0},
                                      desktop::x11::ShapeRect{hx1, hy0, x1 - hx1, hy1 - hy0}}) {
        if (r.width > 0 && r.height > 0) out.push_back(r);
    }
    return out;
}

}  // namespace

struct Indicator::Edge {
    Side side;
    std::unique_ptr<desktop::Window> window;
    RectF placed;  // root pixels
    // The rectangles it is cut to, measured from its corner; none while it
    // is whole.
    std::optional<std::vector<desktop::x11::ShapeRect>> cut;
};

Indicator::Indicator() = default;
Indicator::~Indicator() = default;

std::vector<uint32_t> Indicator::native_ids() const {
    std::vector<uint32_t> out;
    for (const auto& e : edges_) out.push_back(e->window->native_id());
    return out;
}

void Indicator::update(std::optional<RectF> area, bool paused, const std::vector<RectF>& clear_of) {
    if (!area || area->width <= kSmallestShown || area->height <= kSmallestShown) {
        edges_.clear();
        return;
    }
    if (!linux_rt::is_main_thread()) return;
    auto* host = desktop::Host::current();
    if (!host) return;
    if (edges_.empty()) {
        for (Side side : kSides) {
            auto opened = host->open({.title = std::string(chrome::kCaptureBoundaryTitle),
                                      .app_id = std::string(chrome::kAppId),
                                      .app_instance = "virodada",
                                      .size = {1, 1},
                                      .transparent = true,
                                      .decorated = false,
                                      .resizable = false,
                                      .visible = false,
                                      .focus_on_show = false,
                                      .unmanaged = true,
                                      .clear_colour = {0.f, 0.f, 0.f, kOuterAlpha}});
            if (!opened) {
                edges_.clear();
                return;
            }
            desktop::x11::set_click_through((*opened)->native_id(), true);
            edges_.push_back(std::make_unique<Edge>(Edge{side, std::move(*opened), {}}));
        }
        placed_ = {};
    }
    auto primary = linux::primary_frame();
    if (!primary) return;
    // Whole pixels, so the border lies inside the captured rectangle.
    RectF want{std::round(primary->x + area->x), std::round(primary->y + area->y), std::round(area->width),
               std::round(area->height)};
    const bool moved = want != placed_;
    placed_ = want;
    const bool recolour = paused != paused_;
    paused_ = paused;
    for (auto& e : edges_) {
        auto& w = *e->window;
        RectF r = edge_rect(e->side, want);
        bool there = r.width >= 1 && r.height >= 1;
        if (!there) {
            if (w.visible()) w.hide();
            continue;
        }
        if (moved && r != e->placed) {
            w.set_position({int(r.x), int(r.y)});
            w.set_size({int(r.width), int(r.height)});
            e->placed = r;
        }
        std::vector<desktop::x11::ShapeRect> left{{0, 0, int(r.width), int(r.height)}};
        for (const RectF& c : clear_of) {
            std::vector<desktop::x11::ShapeRect> next;
            for (const auto& part : left) {
                auto rest = less(RectF{float(part.x), float(part.y), float(part.width), float(part.height)},
                                 RectF{c.x - r.x, c.y - r.y, c.width, c.height});
                next.insert(next.end(), rest.begin(), rest.end());
            }
            left = std::move(next);
        }
        const bool whole = left.size() == 1 && left.front() == desktop::x11::ShapeRect{0, 0, int(r.width), int(r.height)};
        if (whole ? e->cut.has_value() : e->cut != left) {
            if (whole) {
                desktop::x11::shape_clear(w.native_id());
                e->cut.reset();
            } else {
                desktop::x11::shape_rects(w.native_id(), left);
                e->cut = std::move(left);
            }
            // A shape sets where clicks are taken too: none, still.
            desktop::x11::set_click_through(w.native_id(), true);
        }
        bool first_show = !w.visible();
        if (first_show) {
            w.show();
            desktop::x11::raise(w.native_id());
        }
        // One frame carries the new place and colour together: no fade between.
        if (moved || recolour || first_show || w.due()) draw(*e);
    }
}

// The state colour runs along the area's outer edge, the dark half inside
// it, as one border drawn around the whole area would be.
void Indicator::draw(Edge& e) {
    auto& w = *e.window;
    w.begin_frame();
    const auto& c = paused_ ? kPausedColour : kRecordingColour;
    ImU32 colour = IM_COL32(c[0], c[1], c[2], 255);
    auto* list = ImGui::GetBackgroundDrawList();
    const float b = float(kInnerBorder);
    // The edge's own rectangle, measured from the area's top-left corner.
    const float ox = e.placed.x - placed_.x, oy = e.placed.y - placed_.y;
    const float aw = placed_.width, ah = placed_.height;
    auto band = [&](float x0, float y0, float x1, float y1) {
        list->AddRectFilled(ImVec2(x0 - ox, y0 - oy), ImVec2(x1 - ox, y1 - oy), colour);
    };
    band(0, 0, aw, b);
    band(0, ah - b, aw, ah);
    band(0, 0, b, ah);
    band(aw - b, 0, aw, ah);
    w.end_frame();
}

}  // namespace virodada::overlay::capture_indicator
