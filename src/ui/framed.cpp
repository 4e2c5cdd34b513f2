/*
 * Lays out the contents first and paints the frame afterwards, because its height, and without
 * fill_width its width, is known only once they are done. Two draw channels let the rectangle,
 * drawn last, end up underneath.
 */
#include "ui/framed.hpp"

#include <imgui_internal.h>

namespace virodada::ui {

void framed(const FrameBox& f, const std::function<void()>& contents) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImDrawList* dl = window->DrawList;
    ImDrawListSplitter splitter;
    splitter.Split(dl, 2);
    splitter.SetCurrentChannel(dl, 1);

    ImVec2 start = ImGui::GetCursorScreenPos();
    float avail = ImGui::GetContentRegionAvail().x;
    float saved_work = window->WorkRect.Max.x;
    float saved_content = window->ContentRegionRect.Max.x;
    // Items that fill or align to the right read these two limits, so both lose the right margin
    // while the contents run. With start.x 100, 300 available and margins of 18, the contents span
    // 118 to 382 inside a frame from 100 to 400.
    if (f.fill_width) {
        window->WorkRect.Max.x = start.x + avail - f.margin.z;
        window->ContentRegionRect.Max.x = window->WorkRect.Max.x;
    }
    ImGui::SetCursorScreenPos(ImVec2(start.x + f.margin.x, start.y + f.margin.y));
    ImGui::BeginGroup();
    contents();
    ImGui::EndGroup();
    window->WorkRect.Max.x = saved_work;
    window->ContentRegionRect.Max.x = saved_content;

    ImVec2 inner_max = ImGui::GetItemRectMax();
    ImVec2 max(f.fill_width ? start.x + avail : inner_max.x + f.margin.z, inner_max.y + f.margin.w);
    splitter.SetCurrentChannel(dl, 0);
    dl->AddRectFilled(start, max, f.fill.u32(), f.rounding);
    if (f.border) dl->AddRect(start, max, f.border->u32(), f.rounding, 0, 1.0f);
    splitter.Merge(dl);

    // One item covering the whole frame, margins included, moves the layout on past it.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(max.x - start.x, max.y - start.y));
}

}  // namespace virodada::ui
