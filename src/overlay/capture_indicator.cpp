#include "overlay/capture_indicator.hpp"

#include <imgui.h>

#include <cmath>

#include "chrome/chrome.hpp"
#include "linux_rt/linux_rt.hpp"
#include "overlay/linux.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/desktop/x11_window.hpp"

namespace virodada::overlay::capture_indicator {

namespace {

constexpr float kSmallestShown = 1.f;

}  // namespace

Indicator::Indicator() = default;
Indicator::~Indicator() = default;

uint32_t Indicator::native_id() const { return panel_ ? panel_->native_id() : 0; }

void Indicator::update(std::optional<RectF> area, bool paused) {
    if (!area || area->width <= kSmallestShown || area->height <= kSmallestShown) {
        panel_.reset();
        return;
    }
    if (!linux_rt::is_main_thread()) return;
    auto* host = desktop::Host::current();
    if (!host) return;
    if (!panel_) {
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
        if (!opened) return;
        panel_ = std::move(*opened);
        auto id = panel_->native_id();
        desktop::x11::set_click_through(id, true);
        placed_ = {};
    }
    auto primary = linux::primary_frame();
    if (!primary) return;
    // Whole pixels, so the border lies inside the captured rectangle.
    RectF want{std::round(primary->x + area->x), std::round(primary->y + area->y), std::round(area->width),
               std::round(area->height)};
    bool moved = want != placed_;
    if (moved) {
        panel_->set_position({int(want.x), int(want.y)});
        panel_->set_size({int(want.width), int(want.height)});
        desktop::x11::shape_ring(panel_->native_id(), int(want.width), int(want.height), kOuterBorder);
        desktop::x11::set_click_through(panel_->native_id(), true);
        placed_ = want;
    }
    bool first_show = !panel_->visible();
    if (first_show) {
        panel_->show();
        desktop::x11::raise(panel_->native_id());
    }
    // One frame carries the new place and colour together: no fade between.
    if (moved || paused != paused_ || first_show || panel_->due()) {
        paused_ = paused;
        draw();
    }
}

void Indicator::draw() {
    panel_->begin_frame();
    const auto& c = paused_ ? kPausedColour : kRecordingColour;
    ImU32 colour = IM_COL32(c[0], c[1], c[2], 255);
    auto* list = ImGui::GetBackgroundDrawList();
    float w = placed_.width, h = placed_.height, b = float(kInnerBorder);
    list->AddRectFilled(ImVec2(0, 0), ImVec2(w, b), colour);
    list->AddRectFilled(ImVec2(0, h - b), ImVec2(w, h), colour);
    list->AddRectFilled(ImVec2(0, 0), ImVec2(b, h), colour);
    list->AddRectFilled(ImVec2(w - b, 0), ImVec2(w, h), colour);
    panel_->end_frame();
}

}  // namespace virodada::overlay::capture_indicator
