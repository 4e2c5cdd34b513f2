/*
 * Lets the user place the capture area with the mouse inside an ImGui window that covers the
 * display. On each frame guide_during builds the area from the framing's crop, applies the
 * pointer's movement to it, stores it back as a crop, draws it, and last runs the tools panel. The
 * area itself is not kept between frames: the crop carries it, and ImGui remembers which region is
 * being dragged. The functions in the guide namespace are pure geometry, shared by hit-testing and
 * drawing so that both agree.
 */
#include "frame/guide.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "ui/fonts.hpp"
#include "ui/trace.hpp"
#include "ui/widgets.hpp"

namespace virodada::frame {

namespace guide {

namespace {

double right(const Rect& r) { return r.x + r.w; }
double bottom(const Rect& r) { return r.y + r.h; }

// Accepts the two points in either order, which corner_dragged relies on, since the dragged corner
// may lie on any side of its anchor.
Rect spanned(Point a, Point b) {
    double x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    return Rect{x0, y0, std::max(a.x, b.x) - x0, std::max(a.y, b.y) - y0};
}

// Corners run clockwise from the top left, so (corner + 2) % 4 is the opposite one.
Point raw_corner(const Rect& a, int corner) {
    switch (corner) {
    case TopLeft: return {a.x, a.y};
    case TopRight: return {right(a), a.y};
    case BottomRight: return {right(a), bottom(a)};
    default: return {a.x, bottom(a)};
    }
}

// The largest rectangle of the preset's shape that fits W × H.
Rect largest_fit(Frame frame, double width, double height) {
    // The default crop has scale 1, so source_rect returns the unshrunk fit.
    return Framing{.frame = frame}.source_rect(width, height);
}

}  // namespace

// source_rect measures from (0, 0), so the window's origin is added here and taken off again in
// crop_of.
Rect area_in(const Rect& window, const Framing& framing) {
    Rect r = framing.source_rect(window.w, window.h);
    return Rect{window.x + r.x, window.y + r.y, r.w, r.h};
}

// The inset equals kCornerReach, so on an idle area this region ends where the corner squares
// begin.
Rect move_region(const Rect& area) {
    return Rect{area.x + kMoveInset, area.y + kMoveInset, area.w - 2 * kMoveInset, area.h - 2 * kMoveInset};
}

// Each bound is the gap left on that side. With a window from 0 to 1920 and an area 800 wide at x
// = 100, dx is held between -100 and 1020. The size does not change.
Rect moved(const Rect& area, const Rect& window, double dx, double dy) {
    dx = std::clamp(dx, window.x - area.x, right(window) - right(area));
    dy = std::clamp(dy, window.y - area.y, bottom(window) - bottom(area));
    return Rect{area.x + dx, area.y + dy, area.w, area.h};
}

// Live, the corner moves kLivePushOut along the diagonal so that its handle stays off the recorded
// picture. For a 400 × 300 area the vector is (200, 150) with length 250, so the point shifts by
// 11.2 across and 8.4 down or up.
Point corner_point(const Rect& area, int corner, bool live) {
    Point p = raw_corner(area, corner);
    if (!live) return p;
    double cx = area.x + area.w / 2, cy = area.y + area.h / 2;
    double vx = p.x - cx, vy = p.y - cy;
    // The floor of 1 avoids dividing by zero when the area has no size.
    double len = std::max(std::hypot(vx, vy), 1.0);
    return Point{p.x + vx / len * kLivePushOut, p.y + vy / len * kLivePushOut};
}

// Each edge is clamped by itself, so a square hanging over the window's side is cut rather than
// shifted, and one wholly outside collapses to zero size.
Rect box_around(Point p, double reach, const Rect& window) {
    double x0 = std::clamp(p.x - reach, window.x, right(window));
    double y0 = std::clamp(p.y - reach, window.y, bottom(window));
    double x1 = std::clamp(p.x + reach, window.x, right(window));
    double y1 = std::clamp(p.y + reach, window.y, bottom(window));
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

// The new size must keep the shape, so the pointer's movement is projected onto the area's
// diagonal and expressed as a change of height. For a 400 × 200 area dragged at the bottom right
// by (20, 0), a is 2 and the change is 2 * 20 / 5 = 8, giving 416 × 208.
Rect corner_dragged(const Rect& area, int corner, const Rect& window, double dx, double dy) {
    // Without a height there is no aspect ratio to keep.
    if (area.h <= 0) return area;
    Point anchor = raw_corner(area, (corner + 2) % 4);
    double a = area.w / area.h;
    // These point from the anchor towards the dragged corner, so an outward pull counts as growth
    // at whichever corner it happens.
    double sx = (corner == TopRight || corner == BottomRight) ? 1 : -1;
    double sy = (corner == BottomRight || corner == BottomLeft) ? 1 : -1;
    double room_across = sx > 0 ? right(window) - anchor.x : anchor.x - window.x;
    double room_vertical = sy > 0 ? bottom(window) - anchor.y : anchor.y - window.y;
    // The limits are heights, so the room across is divided by the aspect ratio before the two are
    // compared.
    double largest = std::min(room_vertical, room_across / a);
    // A tenth of the largest fitting height matches kMinCropScale; a smaller area would be
    // enlarged again by source_rect on the next frame. Taking the minimum with largest keeps the
    // clamp's bounds in order when the anchor is close to an edge.
    double smallest = std::min(kMinHeightShare * std::min(window.h, window.w / a), largest);
    double change = (sx * a * dx + sy * dy) / (a * a + 1);
    double h = std::clamp(area.h + change, smallest, largest);
    double w = a * h;
    return spanned(anchor, Point{anchor.x + sx * w, anchor.y + sy * h});
}

// The inverse of area_in for the shaped presets. In a 1920 × 1080 window, a Landscape area of 960
// × 540 at (480, 270) gives centre (0.5, 0.5) and scale 0.5. Native ignores the crop, so its area
// is the whole window again on the next frame.
Crop crop_of(const Rect& area, const Rect& window, Frame frame) {
    double full = largest_fit(frame, window.w, window.h).w;
    double scale = (window.w > 0 && window.h > 0) ? area.w / full : 1.0;
    return Crop{.center_x = (area.x - window.x + area.w / 2) / window.w,
                .center_y = (area.y - window.y + area.h / 2) / window.h,
                .scale = scale};
}

// The side bands take the full height and the other two only the area's width, so no bands
// overlap. An overlap would show as a darker patch, because kDim is translucent.
std::array<Rect, 4> dimming_bands(const Rect& area, const Rect& window) {
    return {
        Rect{window.x, window.y, area.x - window.x, window.h},
        Rect{right(area), window.y, right(window) - right(area), window.h},
        Rect{area.x, window.y, area.w, area.y - window.y},
        Rect{area.x, bottom(area), area.w, bottom(window) - bottom(area)},
    };
}

// A stroke straddles its path, so shifting the path by half the stroke's width puts the line on
// one side of the area's edge.
Rect outline_rect(const Rect& area, bool live) {
    double grow = (live ? 1 : -1) * kOutlineWidth / 2;
    return Rect{area.x - grow, area.y - grow, area.w + 2 * grow, area.h + 2 * grow};
}

std::array<Rect, 4> frame_bands(const Rect& area, const Rect& window, bool live) {
    // Idle, the outline lies inside the area; the frame holds it.
    const double in = live ? 0 : kOutlineWidth;
    const Rect inner_edge{area.x + in, area.y + in, area.w - 2 * in, area.h - 2 * in};
    // Passing this rectangle as the window makes dimming_bands return a ring instead of covering
    // the whole display. For an area starting at x = 100, the left band runs from 88 to 103 when
    // idle and from 88 to 100 during a take.
    const Rect outer{area.x - kFrameWidth, area.y - kFrameWidth, area.w + 2 * kFrameWidth, area.h + 2 * kFrameWidth};
    std::array<Rect, 4> bands = dimming_bands(inner_edge, outer);
    for (Rect& b : bands) {
        // Cut to the window. A band wholly outside gets a zero side instead of a negative one, and
        // callers skip it.
        double x0 = std::max(b.x, window.x), y0 = std::max(b.y, window.y);
        double x1 = std::min(right(b), right(window)), y1 = std::min(bottom(b), bottom(window));
        b = Rect{x0, y0, std::max(x1 - x0, 0.0), std::max(y1 - y0, 0.0)};
    }
    return bands;
}

PanelAnchor panel_anchor(const Rect& area, const Rect& window, bool live, double panel_width, double panel_height) {
    double mid_x = window.x + window.w / 2;
    double mid_y = window.y + window.h / 2;
    // Idle, the panel may cover the area, so its size plays no part.
    if (!live) return {PanelPlace::Top, {mid_x, window.y + kPanelTop}, {0.5, 0}};

    // kPanelRoom is twice kPanelBeside: one gap to the window's edge and at least as much to the
    // area.
    double need_w = panel_width + kPanelRoom;
    double need_h = panel_height + kPanelRoom;
    struct Candidate {
        PanelAnchor anchor;
        double room;
        bool fits;
    };
    double left_room = area.x - window.x;
    double right_room = right(window) - right(area);
    double above_room = area.y - window.y;
    double below_room = bottom(window) - bottom(area);
    const Candidate candidates[] = {
        {{PanelPlace::Left, {window.x + kPanelBeside, mid_y}, {0, 0.5}}, left_room, left_room >= need_w},
        {{PanelPlace::Right, {right(window) - kPanelBeside, mid_y}, {1, 0.5}}, right_room, right_room >= need_w},
        {{PanelPlace::Above, {mid_x, window.y + kPanelBeside}, {0.5, 0}}, above_room, above_room >= need_h},
        {{PanelPlace::Below, {mid_x, bottom(window) - kPanelBeside}, {0.5, 1}}, below_room, below_room >= need_h},
    };
    // With 600 free on both the left and the right and the panel fitting, the comparison by >=
    // lets Right replace Left.
    const Candidate* best = nullptr;
    for (const Candidate& c : candidates)
        if (c.fits && (!best || c.room >= best->room)) best = &c;
    if (best) return best->anchor;
    // No side has enough room, for example when the area fills the window, so the panel may
    // overlap the area near the bottom.
    return {PanelPlace::Fallback, {mid_x, bottom(window) - kPanelFallbackBottom}, {0.5, 1}};
}

}  // namespace guide

namespace {

using guide::Point;

constexpr ImU32 kDim = IM_COL32(0, 0, 0, 115);
constexpr ImU32 kOutline = IM_COL32(97, 225, 191, 255);
constexpr ImU32 kHandle = IM_COL32(255, 255, 255, 255);
constexpr float kHandleRounding = 2;
constexpr float kPanelInnerExtra = 28;  // the panel's margins on both sides

constexpr ImU32 kFrame = IM_COL32(28, 28, 31, 255);

// Measured by live_panel_size and drawn by index in tools_panel, so the order matters. The first
// line is only measured; the drawn title is built from the preset's label.
constexpr const char* kLiveLines[] = {
    "Landscape 16:9 \u00b7 capture area",
    "This outline is what is being recorded.",
    "Drag inside to move. Drag a corner to resize.",
    "Lock the area, or press Enter, to use this screen again.",
};
// The framed look moves the area by its frame, not from inside.
constexpr const char* kFramedMoveLine = "Drag the frame to move. Drag a corner to resize.";

ImRect im(const Rect& r) {
    return ImRect(static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.x + r.w),
                  static_cast<float>(r.y + r.h));
}

// One draggable region; returns the pointer's movement while it is dragged.
std::optional<ImVec2> drag_region(ImGuiID id, const Rect& r, ImGuiMouseCursor cursor) {
    ImRect bb = im(r);
    // ItemAdd has to come before ButtonBehavior, and it returns false when the region is clipped
    // away.
    if (!ImGui::ItemAdd(bb, id)) return std::nullopt;
    bool hovered = false, held = false;
    ImGui::ButtonBehavior(bb, id, &hovered, &held);
    // Held counts too, because the pointer can leave the region during a drag.
    if (hovered || held) ImGui::SetMouseCursor(cursor);
    // The press frame's movement happened before the drag began.
    if (!held || GImGui->ActiveIdIsJustActivated) return std::nullopt;
    return ImGui::GetIO().MouseDelta;
}

void text_line(std::string_view s) {
    ImGui::TextUnformatted(s.data(), s.data() + s.size());
    ui::trace::record_item(ui::trace::Kind::Text, s);
}

// Runs the panel as a separate ImGui window and reports the button pressed. `drawn` is set only
// when the panel's contents are submitted.
GuideAction tools_panel(const Rect& window, const Rect& area, Framing& framing, bool live, GuideLook look,
                        std::optional<Rect>& drawn) {
    double w = 0, h = 0;
    if (live) {
        const ImGuiStyle& style = ImGui::GetStyle();
        w = live_panel_size(nullptr) + kPanelInnerExtra;
        // Estimates five rows, namely the title, three lines of text and the buttons, with four
        // gaps between them. Text rows are counted at the taller frame height.
        h = 5 * ImGui::GetFrameHeight() + 4 * style.ItemSpacing.y + kPanelInnerExtra;
    }
    guide::PanelAnchor anchor = guide::panel_anchor(area, window, live, w, h);
    ImGui::SetNextWindowPos(ImVec2(static_cast<float>(anchor.position.x), static_cast<float>(anchor.position.y)),
                            ImGuiCond_Always,
                            ImVec2(static_cast<float>(anchor.pivot.x), static_cast<float>(anchor.pivot.y)));
    // Begin reads these styles, so they are pushed before it; the pops after End must match their
    // number.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(guide::kPanelMargin, guide::kPanelMargin));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, ImGui::GetStyle().PopupRounding);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, ImGui::GetStyle().PopupBorderSize);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::GetStyleColorVec4(ImGuiCol_PopupBg));
    // The ID depends on the current window, so guides in different windows get separate panels.
    std::string name = fmt::format("##crop-tools{:08X}", ImGui::GetID("crop-tools"));
    constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                        ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings;
    GuideAction action = GuideAction::None;
    if (ImGui::Begin(name.c_str(), nullptr, kFlags)) {
        // The guide's own window sits under the panel even after a click on it.
        ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
        const ImVec2 at = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
        drawn = Rect{at.x, at.y, size.x, size.y};
        std::string title = fmt::format("{} \u00b7 capture area", label(framing.frame));
        ImGui::PushFont(ui::font(ImGui::GetFontSize(), true));
        text_line(title);
        ImGui::PopFont();
        if (live) text_line(kLiveLines[1]);
        text_line(look == GuideLook::framed ? kFramedMoveLine : kLiveLines[2]);
        if (live) text_line(kLiveLines[3]);
        // guide_during has already stored this frame's crop, so the reset survives and shows from
        // the next frame on.
        if (ui::action_button("Reset").clicked) framing.crop = Crop{};
        ImGui::SameLine();
        if (live) {
            if (ui::action_button("Lock area").clicked) action = GuideAction::Confirm;
        } else {
            if (ui::action_button("Cancel").clicked) action = GuideAction::Cancel;
            ImGui::SameLine();
            if (ui::action_button("Use this area").clicked) action = GuideAction::Confirm;
        }
    }
    // ImGui requires End even when Begin returned false.
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
    return action;
}

}  // namespace

float live_panel_size(const ImFont* font) {
    if (!font) font = ImGui::GetFont();
    float widest = 0;
    for (const char* line : kLiveLines)
        widest = std::max(widest, font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, line).x);
    // Measured for both looks, so the width does not depend on which one is shown.
    widest = std::max(widest, font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, kFramedMoveLine).x);
    return widest;
}

// ImGui has one active item at a time, so at most one region below yields a movement in a frame,
// and the later steps work with the area it changed.
GuideDrawn guide_during(const Rect& content, Framing& framing, bool take_in_progress, GuideLook look) {
    const bool live = take_in_progress;
    const bool framed = look == GuideLook::framed;
    Rect area = guide::area_in(content, framing);

    // Dimmed, the inside of the area moves it; framed, the inside is not the
    // guide's (the desktop shows there), so the frame does, after the
    // corners, which take the pointer where the two meet.
    if (!framed) {
        if (auto d = drag_region(ImGui::GetID("move"), guide::move_region(area), ImGuiMouseCursor_ResizeAll))
            area = guide::moved(area, content, d->x, d->y);
    }

    for (int corner = 0; corner < 4; ++corner) {
        Point p = guide::corner_point(area, corner, live);
        // The pushed string keeps the IDs of corners 0 to 3 apart from those of the frame's bands,
        // which use the same numbers.
        ImGui::PushID("corner");
        ImGuiID id = ImGui::GetCurrentWindow()->GetID(corner);
        ImGui::PopID();
        // Even corners are top left and bottom right, which share the NW–SE diagonal.
        ImGuiMouseCursor cursor = corner % 2 == 0 ? ImGuiMouseCursor_ResizeNWSE : ImGuiMouseCursor_ResizeNESW;
        if (auto d = drag_region(id, guide::box_around(p, guide::kCornerReach, content), cursor))
            area = guide::corner_dragged(area, corner, content, d->x, d->y);
    }

    if (framed) {
        const auto bands = guide::frame_bands(area, content, live);
        for (int i = 0; i < 4; ++i) {
            ImGui::PushID("frame");
            ImGuiID id = ImGui::GetCurrentWindow()->GetID(i);
            ImGui::PopID();
            // Bands cut away at the window's edge cannot be grabbed. IDs follow the index, so
            // skipping one leaves the others unchanged.
            if (bands[i].w <= 0 || bands[i].h <= 0) continue;
            if (auto d = drag_region(id, bands[i], ImGuiMouseCursor_ResizeAll))
                area = guide::moved(area, content, d->x, d->y);
        }
    }

    // Stored even without a drag, which replaces a crop that source_rect had to clamp: centre 0 at
    // scale 0.5, on a display of the preset's shape, becomes 0.25. It must come before
    // tools_panel, or it would undo a reset.
    framing.crop = guide::crop_of(area, content, framing.frame);

    GuideDrawn out;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (framed) {
        // The frame, and the whole reach of each corner, as only what is
        // drawn takes the pointer.
        for (const Rect& band : guide::frame_bands(area, content, live)) {
            if (band.w > 0 && band.h > 0) out.solid.push_back(band);
        }
        for (int corner = 0; corner < 4; ++corner)
            out.solid.push_back(guide::box_around(guide::corner_point(area, corner, live), guide::kCornerReach, content));
        // Corner squares and bands may overlap here without a visible seam, because kFrame is
        // opaque.
        for (const Rect& part : out.solid) {
            ImRect r = im(part);
            if (r.GetWidth() > 0 && r.GetHeight() > 0) dl->AddRectFilled(r.Min, r.Max, kFrame);
        }
    } else {
        for (const Rect& band : guide::dimming_bands(area, content)) {
            ImRect b = im(band);
            if (b.GetWidth() > 0 && b.GetHeight() > 0) dl->AddRectFilled(b.Min, b.Max, kDim);
        }
    }
    ImRect outline = im(guide::outline_rect(area, live));
    dl->AddRect(outline.Min, outline.Max, kOutline, 0, 0, static_cast<float>(guide::kOutlineWidth));
    // Drawn after the outline so the handles cover it. They are half as large as the squares that
    // accept the pointer.
    for (int corner = 0; corner < 4; ++corner) {
        ImRect h = im(guide::box_around(guide::corner_point(area, corner, live), guide::kHandleReach, content));
        dl->AddRectFilled(h.Min, h.Max, kHandle, kHandleRounding);
    }

    std::optional<Rect> panel;
    out.action = tools_panel(content, area, framing, live, look, panel);
    // The window is cut to these parts, so a panel left out would not be visible.
    if (framed && panel) out.solid.push_back(*panel);
    return out;
}

}  // namespace virodada::frame
