/*
 * Draws the building blocks of the settings views: the brand row, section headings, status lines
 * and cards. The brand icon and the status line reserve their area with an empty item and then
 * paint into the draw list over it, while headings and cards go through ordinary text items and
 * the shared frame. All but the card also leave a record in the trace.
 */
#include <imgui.h>
#include <imgui_internal.h>

#include "ui/framed.hpp"
#include "ui/trace.hpp"
#include "ui/widgets.hpp"

namespace virodada::ui::settings {

namespace {

constexpr float kBrandIcon = 26;
constexpr float kBrandTextSize = 16;
constexpr float kSectionTitleSize = 15;
constexpr float kSectionSubtitleSize = 12.5;
constexpr float kStatusTextSize = 12.5;
const ImVec2 kStatusDotArea{8, 16};
constexpr float kStatusDotRadius = 3;

}  // namespace

void brand() {
    // The icon is drawn, not decoded from an image: a dark rounded tile
    // with a ring and the record disc, so no texture has to be uploaded.
    ImVec2 start = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(kBrandIcon, kBrandIcon));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 end(start.x + kBrandIcon, start.y + kBrandIcon);
    ImVec2 c(start.x + kBrandIcon / 2, start.y + kBrandIcon / 2);
    dl->AddRectFilled(start, end, palette::kWell.u32(), 6);
    // Both radii scale with the icon: at 26 the ring is 9.36 and the disc 6.76, inside a tile
    // reaching 13 from its centre.
    dl->AddCircle(c, kBrandIcon * 0.36f, palette::kText.u32(), 0, 1.5f);
    dl->AddCircleFilled(c, kBrandIcon * 0.26f, palette::kAccent.u32());
    ImGui::SameLine();
    FontScope font_scope(kBrandTextSize, true);
    ImGui::SetCursorScreenPos(
        ImVec2(ImGui::GetCursorScreenPos().x, start.y + (kBrandIcon - ImGui::GetTextLineHeight()) / 2));
    ImGui::TextUnformatted("Virodada");
    trace::record(trace::Kind::Brand, "Virodada");
}

void section(std::string_view title, std::string_view subtitle) {
    {
        // The block ends the title's font before the subtitle is drawn.
        FontScope font_scope(kSectionTitleSize, true);
        ImGui::PushStyleColor(ImGuiCol_Text, settings_palette::kText.vec4());
        ImGui::TextUnformatted(title.data(), title.data() + title.size());
        ImGui::PopStyleColor();
    }
    trace::record(trace::Kind::Heading, title);
    if (!subtitle.empty()) text(subtitle, kSectionSubtitleSize, settings_palette::kSecondaryText);
    add_space(4);
}

void status(std::string_view text, bool ok) {
    ImVec2 start = ImGui::GetCursorScreenPos();
    float width = ImGui::GetContentRegionAvail().x;
    FontScope font_scope(kStatusTextSize);
    // The frame height depends on the current font, so it is measured after the font is pushed. In
    // the settings style, 12.5 plus twice the padding of 7 gives 26.5, and the look's minimum of
    // 30 wins.
    float height = std::max(look().min_interact_height, ImGui::GetFrameHeight());
    ImGui::Dummy(ImVec2(width, height));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    float cy = start.y + height / 2;
    Color dot = ok ? settings_palette::kSuccess : settings_palette::kSecondaryText;
    dl->AddCircleFilled(ImVec2(start.x + kStatusDotArea.x / 2, cy), kStatusDotRadius, dot.u32());
    float spacing = ImGui::GetStyle().ItemSpacing.x;
    // Painted text moves no cursor and does not wrap; the row was already claimed above. With a
    // spacing of 10 it starts 18 from the left, and the dot is centred at 4.
    dl->AddText(ImVec2(start.x + kStatusDotArea.x + spacing, cy - ImGui::GetTextLineHeight() / 2),
                settings_palette::kSecondaryText.u32(), text.data(), text.data() + text.size());
    trace::record(trace::Kind::Status, text, ok);
}

void card(const std::function<void()>& contents) {
    // The margins take 36 from the width: with 300 available, the contents get 264.
    framed(FrameBox{.fill = settings_palette::kCardFill,
                    .border = settings_palette::kSeparator,
                    .rounding = 14,
                    .margin = ImVec4(18, 18, 18, 18),
                    .fill_width = true},
           contents);
    add_space(6);
}

}  // namespace virodada::ui::settings
