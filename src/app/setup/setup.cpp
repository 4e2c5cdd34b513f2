// The main panel: the whole content of the root window "Virodada", with its
// header, the Record and Recordings tabs and the window size that follows
// the content.

#include <imgui.h>
#include <imgui_internal.h>

#include "app/app.hpp"
#include "app/material/material.hpp"
#include "app/setup/controls.hpp"
#include "app/setup/rules.hpp"
#include "app/viewport/viewport.hpp"
#include "chrome/chrome.hpp"
#include "ui/framed.hpp"
#include "ui/trace.hpp"
#include "ui/widgets.hpp"

namespace virodada::app {

namespace {

constexpr ui::Color kPanelFill{19, 21, 26, 225};
constexpr ui::Color kTabsFill = ui::rgb(24, 26, 31);
constexpr float kTabHeight = 28;
constexpr float kPanelMargin = 20;

bool tab_button(const char* label, bool selected, float width) {
    ImGui::PushStyleColor(ImGuiCol_Button, selected ? ui::settings_palette::kSelectionFill.vec4() : ImVec4(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
    bool clicked = ImGui::Button(label, ImVec2(width, kTabHeight));
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    ui::trace::record_item(ui::trace::Kind::Button, label, selected);
    return clicked;
}

// A scroll area that keeps its own offset per identity and is as tall as
// its content (measured in the frame before, and at least `at_least()`
// once the body is drawn) or the room left above `below` points kept for
// what follows it; returns the content's height.
float scroll_area(const char* id, const std::function<void()>& body, float below,
                  const std::function<float()>& at_least) {
    ImGuiStorage* store = ImGui::GetStateStorage();
    ImGuiID key = ImGui::GetID(id);
    float last = store->GetFloat(key, 0);
    float room = ImGui::GetContentRegionAvail().x > 0 ? ImGui::GetContentRegionAvail().y - below : 0;
    float height = last > 0 ? std::min(last, std::max(room, 1.0f)) : std::max(room, 1.0f);
    float content = 0;
    if (ImGui::BeginChild(id, ImVec2(0, height), false, ImGuiWindowFlags_NoBackground)) {
        float top = ImGui::GetCursorPosY();
        body();
        content = std::max(ImGui::GetCursorPosY() - top, at_least());
    }
    ImGui::EndChild();
    ui::trace::record_item(ui::trace::Kind::Area, id);
    store->SetFloat(key, std::max(content, 1.0f));
    return content;
}

// The library, then the persona section and the transcript card when their
// subsystems are in the build. Returns the library card's height but for
// its list.
float recordings_body(VirodadaApp& app) {
    float around_list = 0;
    if (VirodadaApp::has_library()) {
        const float top = ImGui::GetCursorPosY();
        ui::settings::card([&] { app.show_library(); });
        around_list = ImGui::GetCursorPosY() - top - app.library.list_drawn;
    }
    if (app.config.features.persona && VirodadaApp::has_persona_views()) app.show_persona();
    // The card belongs to the selected recording only: a view of another
    // recording (a job that finished after the selection moved) is not shown.
    if (VirodadaApp::has_transcript_views() && app.last_transcript && app.last_file_key &&
        *app.last_file_key == app.last_transcript->key) {
        ui::settings::card([&] { app.transcript_actions(); });
    }
    return around_list;
}

constexpr float kNoticeGap = 6;
// The size the notices are written in.
constexpr float kNoticeSize = 12.5f;
// The lines kept for each tab's notices in a window that cannot grow: the
// Record tab's saved row, with a button, and the line of what the take
// lost, with one notice of two lines; the Recordings tab's one notice of
// two.
constexpr int kRecordNoticeLines = 4;
constexpr int kRecordingsNoticeLines = 2;

// The Recordings tab's lines: the library's notice and the status of the
// last transcript action.
void recordings_notices(VirodadaApp& app) {
    if (!app.library.notice.empty()) ui::muted_wrapped(app.library.notice);
    if (!app.recordings_status.empty()) ui::muted_wrapped(app.recordings_status);
}

// The room `lines` lines of notices take; the first a row with a button
// (the saved row, taller than a line of text) when `row`.
float notice_strip(int lines, bool row) {
    const float button = row ? ui::button_height() : 0;
    ui::FontScope font(kNoticeSize);
    const float line = ImGui::GetTextLineHeightWithSpacing();
    return kNoticeGap + lines * line + std::max(0.0f, button - ImGui::GetTextLineHeight());
}

// A tab's notices go below its scroll area: one coming or going between two
// clicks never moves a control, and, outside the scroll area, it is seen
// without scrolling. They take room of their own and never the scroll
// area's: the area keeps the body's height wherever the largest window
// (`room` is what it then has for the two) holds the body and the notices
// beside it; where it holds the body alone the notices get what the body
// leaves them, and scroll within it. Where it cannot hold the body whole
// with `lines` lines of notices, those lines are kept for the notices
// whether there are any or not, so that one coming shrinks nothing. Returns
// the heights of the two.
struct TabHeights {
    float scrolled = 0, notices = 0;
};
TabHeights tab_with_notices(VirodadaApp& app, const char* id, float room, int lines, bool row,
                            const std::function<void()>& body, const std::function<void()>& notices,
                            const std::function<float()>& at_least = [] { return 0.0f; }) {
    ImGuiStorage* store = ImGui::GetStateStorage();
    ImGui::PushID(id);
    const ImGuiID key = ImGui::GetID("notices");
    ImGui::PopID();
    const float kept = store->GetFloat(key, 0);
    const float strip = notice_strip(lines, row);
    const float body_before = store->GetFloat(ImGui::GetID(id), 0);
    const bool tight = body_before + strip > room;
    const float reserve = tight ? strip : 0;
    const float below = tight ? strip : std::min(kept, std::max(room - body_before, 0.0f));
    const float content = scroll_area(id, body, below, at_least);
    const float top = ImGui::GetCursorPosY();
    float said = 0;
    if (kept > below && below > 0) {
        // More than their room: they scroll within it, the first (what
        // happened last) in view.
        ImGui::PushID(id);
        const ImGuiID area = ImGui::GetID("notices-area");
        ImGui::PopID();
        if (ImGui::BeginChild(area, ImVec2(0, below), false, ImGuiWindowFlags_NoBackground)) {
            ImGui::SetCursorPosY(ImGui::GetCursorPosY() + kNoticeGap);
            notices();
            said = ImGui::GetCursorPosY();
        }
        ImGui::EndChild();
    } else {
        ImGui::SetCursorPosY(top + kNoticeGap);
        notices();
        said = ImGui::GetCursorPosY() - top;
    }
    // With nothing to say the gap is not kept either.
    const float natural = said > kNoticeGap ? said : 0;
    store->SetFloat(key, natural);
    // The notices are laid out for their new height in the next frame, at
    // once: until then a new one lies below the window.
    if (natural != kept) app.platform().request_repaint_after(std::chrono::milliseconds(0));
    return {content, std::max(kept > below && below > 0 ? below : natural, reserve)};
}

float panel_body(VirodadaApp& app, float largest) {
    auto scope = ui::settings::style();
    const float top = ImGui::GetCursorScreenPos().y;
    ui::add_space(32);

    ui::settings::brand();
    ImGui::SameLine();
    {
        const char* label = "Settings";
        ui::FontScope font(13);
        float w = ImGui::CalcTextSize(label).x + 2 * ImGui::GetStyle().FramePadding.x;
        ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetContentRegionMax().x - w));
    }
    ImGui::BeginDisabled(app.phase != phase::idle);
    if (ui::quiet_button("Settings").clicked) app.settings_open = true;
    ImGui::EndDisabled();
    ui::add_space(10);

    ui::framed(ui::FrameBox{.fill = kTabsFill, .border = std::nullopt, .rounding = 10, .margin = ImVec4(3, 3, 3, 3), .fill_width = true}, [&] {
        ImGui::BeginDisabled(app.phase != phase::idle);
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, ImGui::GetStyle().ItemSpacing.y));
        float w = (ImGui::GetContentRegionAvail().x - 4) / 2;
        if (tab_button("Record", app.setup.tab == 0, w)) app.setup.tab = 0;
        ImGui::SameLine();
        if (tab_button("Recordings", app.setup.tab == 1, w)) app.setup.tab = 1;
        ImGui::PopStyleVar();
        ImGui::EndDisabled();
    });
    ui::add_space(8);

    if (app.setup.tab == 0) {
        ImGui::BeginGroup();
        // Centred: the shutter is 72 points wide.
        float room = ImGui::GetContentRegionAvail().x;
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (room - 72) / 2));
        const ImVec2 at = ImGui::GetCursorPos();
        setup::record_action(app);
        setup::beside_shutter(app, at, ImGui::GetItemRectSize());
        ImGui::EndGroup();
        ui::add_space(6);
    }

    const float before_scroll = ImGui::GetCursorScreenPos().y;
    // What the largest window leaves below the header, inside its margins.
    const float room = largest - 2 * kPanelMargin - (before_scroll - top);
    TabHeights tab;
    if (app.setup.tab == 0) {
        tab = tab_with_notices(app, "record-setup", room, kRecordNoticeLines, true, [&] { setup::record_controls(app); }, [&] { setup::notices(app); });
    } else {
        // While a search is typed the tab keeps the height it had before,
        // so the window's edge stays where it was as the matches change.
        ImGuiStorage* store = ImGui::GetStateStorage();
        const ImGuiID unsearched = ImGui::GetID("recordings-unsearched");
        // Where even the largest window cannot show the library card whole
        // above the notices' room, its list is made shorter: the selected
        // recording's pane stays in view and the notices cover none of it.
        const ImGuiID around = ImGui::GetID("library-around-list");
        const float around_list = store->GetFloat(around, 0);
        app.library.list_room = around_list > 0 ? std::optional<float>(room - notice_strip(kRecordingsNoticeLines, false) -
                                                                       around_list)
                                                : std::nullopt;
        tab = tab_with_notices(
            app, "recordings-library", room, kRecordingsNoticeLines, false,
            [&] { store->SetFloat(around, recordings_body(app)); }, [&] { recordings_notices(app); },
            [&] { return app.library.search.empty() ? 0.0f : store->GetFloat(unsearched, 0); });
        if (app.library.search.empty()) store->SetFloat(unsearched, tab.scrolled);
    }
    return before_scroll - top + tab.scrolled + tab.notices;
}

}  // namespace

void VirodadaApp::show_setup(ImGuiContext& ctx) {
    if (phase == phase::idle && probe_on_show) {
        probe_on_show = false;
        discovery.probe_idle_machines();
    }
    if (!panel_raised) {
        panel_raised = true;
        platform().raise_root();
    }
    material::apply(chrome::kMainTitle);

    const ImVec2 display = ctx.IO.DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(display);
    const auto monitor = viewport::of(viewports).monitor_height(chrome::kMainTitle);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kPanelMargin, kPanelMargin));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, material::fill(kPanelFill).vec4());
    float content = 0;
    // The wheel scrolls the tab's body or its notices where they scroll,
    // never the whole panel around them.
    if (ImGui::Begin("central_panel", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                         ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse)) {
        content = panel_body(*this, setup::largest_height(monitor));
    }
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);

    std::optional<float> inner;
    if (display.y > 0) inner = display.y;
    if (auto h = setup::size_command(content, inner, monitor)) platform().set_root_size({setup::kPanelWidth, *h});
}

}  // namespace virodada::app
