/*
 * Keeps the two looks the widgets draw with and decides which one applies. A context gets its base
 * style once through apply, and a StyleScope then lays the settings look over it for as long as
 * the scope lives, both in the toolkit's own style stacks and in a look stack kept here. Widgets
 * that paint by hand ask look(), so the two have to be changed together or hand-drawn and
 * toolkit-drawn parts would disagree.
 */
#include "ui/style.hpp"

#include <utility>
#include <vector>

#include <imgui.h>

#include "ui/fonts.hpp"

namespace virodada::ui {

namespace {

const Look kSharedLook{};

// Fields not named here keep the defaults of Look, the same values kSharedLook has.
const Look kSettingsLook{
    .text = {.body = 13.5, .button = 13, .small = 11.5, .heading = 17},
    .text_color = settings_palette::kText,
    .secondary_text = settings_palette::kSecondaryText,
    .inactive_fill = settings_palette::kInactiveFill,
    .inactive_border = settings_palette::kBorder,
    .hovered_fill = settings_palette::kHoveredFill,
    .hovered_border = settings_palette::kBorder,
    .pressed_fill = settings_palette::kPressedFill,
    .pressed_border = settings_palette::kAccent,
    .field_fill = settings_palette::kFieldBackground,
    .selection_fill = settings_palette::kSelectionFill,
    .rounding = 9,
    .min_interact_height = 30,
};

// Region looks per context: the windows' frames may nest (a child window is
// drawn inside the root window's frame), and each keeps its own regions.
std::vector<std::pair<ImGuiContext*, const Look*>>& look_stack() {
    // One list serves all contexts and has no lock, so scopes and look() belong on one thread.
    static std::vector<std::pair<ImGuiContext*, const Look*>> stack;
    return stack;
}

}  // namespace

// The newest entry of the current context wins, and a context without one gets the shared look.
// Entries of other contexts are passed over, so a child window drawn inside a settings region does
// not inherit its look. The result refers to a constant and outlives the scope that chose it.
const Look& look() {
    ImGuiContext* ctx = ImGui::GetCurrentContext();
    auto& stack = look_stack();
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
        if (it->first == ctx) return *it->second;
    return kSharedLook;
}

void apply(ImGuiContext& ctx) {
    // The style, the fonts and font() all work on the current context, so ctx is made current for
    // the whole function and the caller's is put back at the end.
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(&ctx);

    // Starting from a fresh style and assigning it whole resets each field not set below to the
    // toolkit's default, so applying again leaves nothing over from before.
    ImGuiStyle style;
    ImGui::StyleColorsDark(&style);
    ImVec4* c = style.Colors;
    c[ImGuiCol_WindowBg] = palette::kBase.vec4();
    c[ImGuiCol_PopupBg] = palette::kBase.vec4();
    c[ImGuiCol_MenuBarBg] = palette::kBase.vec4();
    c[ImGuiCol_Text] = palette::kText.vec4();
    c[ImGuiCol_TextDisabled] = palette::kMutedText.vec4();
    c[ImGuiCol_FrameBg] = palette::kWell.vec4();
    c[ImGuiCol_FrameBgHovered] = palette::kRaised.vec4();
    c[ImGuiCol_FrameBgActive] = palette::kRaised.vec4();
    c[ImGuiCol_Border] = palette::kHairline.vec4();
    c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
    // Buttons keep the dark theme's weak fills.
    c[ImGuiCol_Button] = rgb(60, 60, 60).vec4();
    c[ImGuiCol_ButtonHovered] = rgb(70, 70, 70).vec4();
    c[ImGuiCol_ButtonActive] = rgb(55, 55, 55).vec4();
    c[ImGuiCol_Header] = palette::kWell.vec4();
    c[ImGuiCol_HeaderHovered] = palette::kRaised.vec4();
    c[ImGuiCol_HeaderActive] = palette::kRaised.vec4();
    c[ImGuiCol_TextSelectedBg] = palette::kSelection.vec4();
    c[ImGuiCol_SliderGrab] = palette::kMutedText.vec4();
    c[ImGuiCol_SliderGrabActive] = palette::kAccent.vec4();
    c[ImGuiCol_CheckMark] = palette::kAccent.vec4();
    style.WindowRounding = 0;
    style.WindowBorderSize = 0;
    style.FrameRounding = kSharedLook.rounding;
    style.PopupRounding = kSharedLook.rounding;
    style.GrabRounding = kSharedLook.rounding;
    style.FrameBorderSize = 1;
    style.ItemSpacing = ImVec2(10, 8);
    style.FramePadding = ImVec2(10, 6);
    ImGui::GetStyle() = style;

    ImGuiIO& io = ImGui::GetIO();
    // With an empty atlas the default font is left alone, so the fonts have to be loaded first for
    // the body size to take effect.
    if (io.Fonts && !io.Fonts->Fonts.empty()) io.FontDefault = font(kSharedLook.text.body);
    // Registers its hooks once per context and returns at once for one it knows, so apply can be
    // repeated.
    pass_clicks_past_lists(ctx);

    ImGui::SetCurrentContext(previous);
}

namespace settings {

StyleScope::StyleScope() {
    const Look& l = kSettingsLook;
    // The helpers count what they push, so the destructor pops exactly that many; a push added
    // here must go through them.
    auto color = [this](ImGuiCol idx, Color col) {
        ImGui::PushStyleColor(idx, col.vec4());
        ++colors_;
    };
    // The generic value picks the float or the ImVec2 overload, which has to suit the variable
    // named.
    auto var = [this](ImGuiStyleVar idx, auto value) {
        ImGui::PushStyleVar(idx, value);
        ++vars_;
    };
    var(ImGuiStyleVar_ItemSpacing, ImVec2(10, 8));
    var(ImGuiStyleVar_FramePadding, ImVec2(12, 7));
    var(ImGuiStyleVar_FrameRounding, l.rounding);
    var(ImGuiStyleVar_FrameBorderSize, 1.0f);
    color(ImGuiCol_Text, l.text_color);
    color(ImGuiCol_TextDisabled, l.secondary_text);
    color(ImGuiCol_FrameBg, l.inactive_fill);
    color(ImGuiCol_FrameBgHovered, l.hovered_fill);
    color(ImGuiCol_FrameBgActive, l.pressed_fill);
    color(ImGuiCol_Button, l.inactive_fill);
    color(ImGuiCol_ButtonHovered, l.hovered_fill);
    color(ImGuiCol_ButtonActive, l.pressed_fill);
    color(ImGuiCol_Header, settings_palette::kOpenFill);
    color(ImGuiCol_HeaderHovered, l.hovered_fill);
    color(ImGuiCol_HeaderActive, l.pressed_fill);
    color(ImGuiCol_Border, l.inactive_border);
    color(ImGuiCol_Separator, settings_palette::kSeparator);
    color(ImGuiCol_TextSelectedBg, settings_palette::kSelectionFill);
    ImGui::PushFont(font(l.text.body));
    look_stack().emplace_back(ImGui::GetCurrentContext(), &kSettingsLook);
}

// The pushes live in the context that was current at construction, so the same one must be current
// here, and whatever was pushed inside the scope must be popped already.
StyleScope::~StyleScope() {
    auto& stack = look_stack();
    ImGuiContext* ctx = ImGui::GetCurrentContext();
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        if (it->first == ctx) {
            // A reverse iterator's base lies one past its element, so the next one's base is the
            // element itself. With entries for contexts A, B, A and B current, the middle one goes
            // and both of A's stay.
            stack.erase(std::next(it).base());
            break;
        }
    }
    ImGui::PopFont();
    ImGui::PopStyleColor(colors_);
    ImGui::PopStyleVar(vars_);
}

}  // namespace settings

}  // namespace virodada::ui
