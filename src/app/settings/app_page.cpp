// The App page: opening at login, the menu-bar item, the update rows and
// quitting.

#include <imgui.h>

#include "app/settings/settings.hpp"
#include "autostart/autostart.hpp"

namespace virodada::app::settings {

namespace {

constexpr std::string_view kNoTray =
    "Unavailable: this desktop shows no tray icons, so the panel stays open and closing it quits Virodada.";

}  // namespace

void app_settings(VirodadaApp& app) {
    auto& c = app.config;
    if (ui::setting_row("Open at login", [&] { return ui::toggle(c.autostart); }).clicked) {
        app.save_config();
        autostart::linux::apply(c.autostart);
    }
    // The switch is bound to the setting itself: a switch's identity is the
    // address of its value, which for a local would move with the stack.
    const bool had_menu_bar = c.menu_bar;
    if (!app.platform().tray_shown()) {
        // Nowhere to keep it: shown off and out of reach, the setting itself
        // left as it is for a desktop that shows tray icons.
        bool off = false;
        ImGui::BeginDisabled();
        ui::setting_row("Keep in tray", [&] { return ui::toggle(off); });
        ImGui::EndDisabled();
        ui::muted(kNoTray);
    } else if (ui::setting_row("Keep in tray", [&] { return ui::toggle(c.menu_bar); }).clicked &&
        c.menu_bar != had_menu_bar) {
        const bool menu_bar = c.menu_bar;
        app.save_config();
        if (menu_bar) {
            app.ensure_tray();
        } else {
            // Without the item the panel is the only way in, so it is shown.
            if (app.tray) {
                app.platform().remove_tray();
                app.tray = nullptr;
            }
            if (!app.panel_visible) app.show_panel();
        }
    }
    ui::add_space(16);
    // The update block draws its own separator and heading.
    if (app.phase == phase::idle && !app.quitting && VirodadaApp::has_update_rows()) {
        app.update_rows();
        ui::add_space(12);
    }
    ui::add_space(8);
    if (ui::action_button("Quit Virodada").clicked) {
        c.saw_setup = true;
        app.save_config();
        app.request_quit();
    }
}

}  // namespace virodada::app::settings
