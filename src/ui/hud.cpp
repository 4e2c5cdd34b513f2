/*
 * Draws the shutter button, the text pill and the chevron stepper by hand on top of the toolkit's
 * layout. Each control first submits an item, so the toolkit settles its place, clicks and
 * hovering, then paints its own shapes over that item's rectangle and records itself in the trace.
 * The stepper is built from two chevrons around a label box, and its identifier, spacing and
 * disabled scopes apply to both of them.
 */
#include <algorithm>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/framed.hpp"
#include "ui/trace.hpp"
#include "ui/widgets.hpp"

namespace virodada::ui {

namespace {

const ImVec2 kShutterSize{72, 72};
// Even with half its 1.5 stroke beyond the radius, 35.75 in all, the ring stays within the 36 that
// half the shutter's box allows.
constexpr float kRingRadius = 35;
constexpr float kRingWidth = 1.5;
constexpr float kDiscRadius = 28;
constexpr Color kRingEnabled = rgb(92, 94, 103);

constexpr float kPillHeight = 28;
constexpr float kPillRadius = 14;
constexpr float kPillTextSize = 12.5;

const ImVec2 kChevronSize{26, 28};
constexpr float kChevronWidth = 2;
constexpr float kStepperSpacing = 2;
constexpr float kStepperMinWidth = 48;
constexpr float kStepperHeight = 28;
constexpr float kStepperTextSize = 13;

// Reads the flags of the enclosing scope, so a BeginDisabled around the call is what turns a
// control grey.
bool enabled_here() { return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0; }

}  // namespace

Response shutter(std::string_view hover) {
    bool clicked = ImGui::InvisibleButton("##shutter", kShutterSize);
    Response r = last_item(clicked);
    bool enabled = enabled_here();
    // The toolkit hides the navigation highlight once the mouse is used, so the bright ring
    // appears for keyboard or gamepad focus and not after a click.
    bool focused = ImGui::IsItemFocused() && GImGui->NavDisableHighlight == false;
    // A press made through navigation needs no pointer over the button, so it lights the disc by
    // itself.
    bool keyboard_press = r.active && GImGui->ActiveIdSource == ImGuiInputSource_Nav;

    ImVec2 c((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    Color ring = focused ? palette::kText : enabled ? kRingEnabled : palette::kHairline;
    dl->AddCircle(c, kRingRadius, ring.u32(), 0, kRingWidth);
    Color disc = !enabled ? palette::kWell : (r.hovered || keyboard_press) ? palette::kAccent : palette::kDeepAccent;
    dl->AddCircleFilled(c, kDiscRadius, disc.u32());

    if (r.hovered) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        if (!hover.empty()) {
            tooltip(hover);
        }
    }
    trace::record_item(trace::Kind::Shutter, hover);
    return r;
}

void hud_host(const std::function<void()>& contents) {
    framed(FrameBox{.fill = palette::kWell, .rounding = 20, .margin = ImVec4(12, 8, 12, 8)}, contents);
}

Response hud_pill(std::string_view text, Color fill, Color text_color, float width) {
    ImVec2 start = ImGui::GetCursorScreenPos();
    ImRect box(start, ImVec2(start.x + width, start.y + kPillHeight));
    // The space is claimed before the visibility test, so a pill scrolled out of view still takes
    // its place in the layout, and it is still recorded.
    ImGui::ItemSize(box.GetSize());
    bool visible = ImGui::ItemAdd(box, 0);
    trace::record_item(trace::Kind::Pill, text);
    if (!visible) return last_item();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(box.Min, box.Max, fill.u32(), kPillRadius);
    FontScope font_scope(kPillTextSize);
    ImGui::PushStyleColor(ImGuiCol_Text, text_color.vec4());
    // The text is a view with no terminating zero, hence the explicit end. Text wider than the
    // pill starts at its left edge and is cut at the right one.
    ImGui::RenderTextClipped(box.Min, box.Max, text.data(), text.data() + text.size(), nullptr, ImVec2(0.5f, 0.5f));
    ImGui::PopStyleColor();
    return last_item();
}

Response chevron(bool forward) {
    bool clicked = ImGui::InvisibleButton(forward ? "##forward" : "##back", kChevronSize);
    Response r = last_item(clicked);
    bool enabled = enabled_here();
    // A disabled item does not count as hovered by default; the flag lets the not-allowed cursor
    // show over it.
    bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
    if (hovered) ImGui::SetMouseCursor(enabled ? ImGuiMouseCursor_Hand : ImGuiMouseCursor_NotAllowed);

    Color color = !enabled ? palette::kMutedText.with_alpha(90)
                  : hovered ? look().text_color
                            : look().text_color.with_alpha(200);
    float cx = (r.min.x + r.max.x) / 2;
    float cy = (r.min.y + r.max.y) / 2;
    float s = forward ? 1.0f : -1.0f;
    // The sign mirrors the arrow about the centre: with cx at 13, forward runs through x 11, 17.5,
    // 11 and back through 15, 8.5, 15.
    ImVec2 points[] = {ImVec2(cx - s * 2, cy - 6.5f), ImVec2(cx + s * 4.5f, cy), ImVec2(cx - s * 2, cy + 6.5f)};
    ImGui::GetWindowDrawList()->AddPolyline(points, 3, color.u32(), 0, kChevronWidth);
    trace::record_item(trace::Kind::Chevron, forward ? "forward" : "back");
    return r;
}

// Has to match what hud_stepper lays out: for a width of 30 the label box is raised to 48, giving
// 52 + 4 + 48 = 104.
float hud_stepper_width(float width) {
    return 2 * kChevronSize.x + 2 * kStepperSpacing + std::max(width, kStepperMinWidth);
}

std::optional<int> hud_stepper(std::string_view label, float width, bool enabled) {
    // Both chevrons have fixed identifiers, so the label keeps one stepper's apart from another's;
    // two with the same label need an outer identifier of their own.
    ImGui::PushID(label.data(), label.data() + label.size());
    // SameLine takes its gap from the horizontal item spacing, so this sets the distance between
    // the chevrons and the label box.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(kStepperSpacing, ImGui::GetStyle().ItemSpacing.y));
    ImGui::BeginDisabled(!enabled);
    trace::record(trace::Kind::Stepper, label);
    std::optional<int> step;
    if (chevron(false).clicked) step = -1;
    ImGui::SameLine();

    ImVec2 start = ImGui::GetCursorScreenPos();
    ImRect box(start, ImVec2(start.x + std::max(width, kStepperMinWidth), start.y + kStepperHeight));
    ImGui::ItemSize(box.GetSize());
    if (ImGui::ItemAdd(box, 0)) {
        FontScope font_scope(kStepperTextSize);
        ImGui::PushStyleColor(ImGuiCol_Text, look().text_color.vec4());
        float line = ImGui::GetTextLineHeight();
        ImVec2 text_size = ImGui::CalcTextSize(label.data(), label.data() + label.size());
        // A label 30 wide in a box of 48 starts 9 in. One 60 wide would start at -6, so it is held
        // at the left edge and ends in an ellipsis.
        float x = box.Min.x + std::max(0.0f, (box.GetWidth() - text_size.x) / 2);
        ImVec2 text_min(x, (box.Min.y + box.Max.y - line) / 2);
        ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), text_min, ImVec2(box.Max.x, text_min.y + line),
                                  box.Max.x, box.Max.x, label.data(), label.data() + label.size(), &text_size);
        ImGui::PopStyleColor();
    }
    ImGui::SameLine();
    if (chevron(true).clicked) step = +1;
    ImGui::EndDisabled();
    ImGui::PopStyleVar();
    ImGui::PopID();
    return step;
}

}  // namespace virodada::ui
