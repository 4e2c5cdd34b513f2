// Drop-down lists that never swallow a click: the toolkit closes an open
// list at the end of the frame of a click outside it, after every widget
// has been told that the pointer was blocked by the list, so the click only
// closed it. Here the list is closed as the frame begins instead, and the
// click goes on to what it was aimed at. A click on the list's own closed
// box is left to the toolkit, which closes the list with it.

#include <map>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/style.hpp"
#include "ui/widgets.hpp"

namespace virodada::ui {

namespace {

struct Opener {
    ImGuiID list = 0;
    ImRect box;
};

// Main thread only, like the toolkit: the box of the list each context
// opened last.
std::map<ImGuiContext*, Opener>& openers() {
    static std::map<ImGuiContext*, Opener> all;
    return all;
}

void pass_click(ImGuiContext* ctx, ImGuiContextHook*) {
    ImGuiContext& g = *ctx;
    if (!g.IO.MouseClicked[0] || g.OpenPopupStack.Size == 0) return;
    ImGuiWindow* hovered = g.HoveredWindow;
    // Within a list (or a list opened from it) the click is the list's.
    for (const ImGuiPopupData& p : g.OpenPopupStack)
        if (hovered && p.Window && hovered->RootWindow == p.Window) return;
    if (auto it = openers().find(ctx); it != openers().end()) {
        const ImGuiPopupData& top = g.OpenPopupStack.back();
        if (top.PopupId == it->second.list && it->second.box.Contains(g.IO.MouseClickedPos[0])) return;
    }
    // Focusing what lies under the pointer closes the lists over it, before
    // any widget asks whether it is hovered.
    ImGui::FocusWindow(hovered);
}

}  // namespace

void pass_clicks_past_lists(ImGuiContext& ctx) {
    if (openers().contains(&ctx)) return;
    openers()[&ctx] = {};
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_NewFramePost;
    hook.Callback = pass_click;
    ImGui::AddContextHook(&ctx, &hook);
    ImGuiContextHook gone;
    gone.Type = ImGuiContextHookType_Shutdown;
    gone.Callback = [](ImGuiContext* c, ImGuiContextHook*) { openers().erase(c); };
    ImGui::AddContextHook(&ctx, &gone);
}

bool begin_list(const char* id, const char* preview) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImGuiID list = ImHashStr("##ComboPopup", 0, ImGui::GetID(id));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImRect box(at, ImVec2(at.x + ImGui::CalcItemWidth(), at.y + ImGui::GetFrameHeight()));
    const bool open = ImGui::BeginCombo(id, preview);
    if (open) openers()[&g] = {list, box};
    return open;
}

}  // namespace virodada::ui
