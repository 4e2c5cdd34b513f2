// The update rows of the App page: the update manager's state as lines, a
// link to the release notes, the download's progress and the one button
// that checks, downloads or shows the verified archive.

#include <variant>

#include <imgui.h>

#include "base/lines.hpp"
#include "app/app.hpp"
#include "app/updates_ui/rows.hpp"
#include "ui/fonts.hpp"
#include "ui/trace.hpp"
#include "ui/widgets.hpp"

namespace virodada::app {

namespace updates_ui {

Action draw(const updates::State& state) {
    const updates::Page page = updates::describe(state);
    ImGui::Separator();
    ui::add_space(6 + 12);
    ui::text("Updates", 13, ui::settings_palette::kText, true);
    const bool unavailable = std::holds_alternative<updates::state::Unavailable>(state);
    const bool downloaded = std::holds_alternative<updates::state::Downloaded>(state);
    Action clicked = Action::None;
    for (size_t i = 0; i < page.lines.size(); ++i) {
        // The note without a feed and the advice after a download are muted.
        if (unavailable || (downloaded && i == 1)) {
            ui::muted(page.lines[i]);
        } else {
            ui::text(page.lines[i], 13, ui::settings_palette::kText);
        }
    }
    if (page.notes_url && !page.notes_url->empty() && ui::quiet_button("Release notes").clicked) {
        clicked = Action::ReleaseNotes;
    }
    if (page.progress) {
        ImGui::ProgressBar(static_cast<float>(std::clamp(*page.progress, 0.0, 1.0)), ImVec2(-1, 0), "");
        ui::trace::record_item(ui::trace::Kind::Slider, "Update progress");
    }
    if (page.button != updates::Page::Button::None && ui::action_button(page.button_label).clicked) {
        switch (page.button) {
            case updates::Page::Button::Check: clicked = Action::Check; break;
            case updates::Page::Button::Download: clicked = Action::Download; break;
            case updates::Page::Button::ShowDownload: clicked = Action::ShowDownload; break;
            case updates::Page::Button::None: break;
        }
    }
    // Below the button, so that a failed download moves it not.
    if (page.download_error) ui::text(*page.download_error, 13, ui::settings_palette::kText);
    ui::add_space(12);
    return clicked;
}

void act(Action action, const updates::State& state, services::Updates& manager, Platform& platform) {
    switch (action) {
        case Action::None: return;
        case Action::Check: manager.check(); return;
        case Action::Download: manager.download(); return;
        case Action::ShowDownload:
            if (auto* d = std::get_if<updates::state::Downloaded>(&state); d && d->path.has_parent_path()) {
                if (auto opened = platform.open_path(d->path.parent_path()); !opened)
                    linef("virodada: cannot show the download: {:#}", opened.error());
            }
            return;
        case Action::ReleaseNotes:
            if (auto* a = std::get_if<updates::state::Available>(&state)) platform.open_url(a->release.notes_url);
            return;
    }
}

}  // namespace updates_ui

bool VirodadaApp::has_update_rows() { return true; }

void VirodadaApp::update_rows() {
    // No update work while a take runs or the application is quitting.
    if (phase != phase::idle || quitting) return;
    // A copy: a click may change the manager's state under the reference.
    const updates::State state = updates.state();
    updates_ui::act(updates_ui::draw(state), state, updates, platform());
}

}  // namespace virodada::app
