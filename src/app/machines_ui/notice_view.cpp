// The machine notice as the main window and the HUD draw it.
#include <imgui.h>

#include "app/machines_ui/notice.hpp"
#include "ui/framed.hpp"
#include "ui/trace.hpp"
#include "ui/widgets.hpp"

namespace virodada::app::machines::notice {

namespace {

constexpr float kHudLine = 18;
constexpr float kButtonText = 13;

std::pair<bool, bool> buttons() {
    const bool check = ui::action_button("Check again").clicked;
    ImGui::SameLine();
    const bool open = ui::action_button("Open Machines").clicked;
    return {check, open};
}

}  // namespace

std::pair<bool, bool> show_machine_notice(const MachineNotice& notice) {
    // Read whole, inside the panel, like the panel's other notices.
    ui::muted_wrapped(notice.text);
    return buttons();
}

std::pair<bool, bool> show_hud_machine_notice(const MachineNotice& notice) {
    // One line of the HUD's width; the whole message shows while the pointer
    // rests on it.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImGui::PushClipRect(at, ImVec2(at.x + width, at.y + kHudLine), true);
    ui::muted(notice.text);
    ImGui::PopClipRect();
    ImGui::SetCursorScreenPos(at);
    ImGui::Dummy(ImVec2(width, kHudLine));
    if (ImGui::IsItemHovered()) ui::tooltip(notice.text);
    return buttons();
}

float hud_notice_height() {
    ui::FontScope font(kButtonText);
    return ImGui::GetTextLineHeight();
}

}  // namespace virodada::app::machines::notice
