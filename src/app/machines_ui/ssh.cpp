// The Machines page's ssh section: the machines reached over ssh, their
// states and the entry form. Drawing only raises requests; they are carried
// out after the section is drawn, so the rows never change under the list.
#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "app/app.hpp"
#include "remote/discovery.hpp"
#include "ui/fonts.hpp"
#include "ui/framed.hpp"
#include "ui/trace.hpp"
#include "ui/widgets.hpp"

namespace virodada::app {

namespace {

using ::virodada::machines::discovery::machine_key;
using ::virodada::machines::discovery::MachineRow;
using ::virodada::machines::tailscale::MachineSuggestion;

constexpr ui::Color kOrange = ui::rgb(255, 159, 10);
constexpr const char* kSection = "Connect over SSH instead";

// Filled while the section is drawn and carried out at the end of ssh_machines_section. Machines
// are named by a copy of their key, and the tests at the buttons keep the first request of a kind
// made in a frame.
struct Requests {
    std::optional<std::string> check_again, edit, remove;
    std::optional<MachineSuggestion> chosen;
    bool save = false;
    bool cancel = false;
};

const char* status_text(MachineRow::Status s) {
    switch (s) {
    case MachineRow::Status::Checking: return "checking";
    case MachineRow::Status::Ready: return "ready";
    case MachineRow::Status::NeedsConsent: return "needs consent on its screen";
    case MachineRow::Status::Unreachable: return "unreachable";
    }
    return "";
}

void warning(std::string_view s) { ui::wrapped(s, 12.5f, kOrange); }

void text_field(const char* id, const char* hint, std::string& value, bool focus) {
    // ImGui gives the focus to the widget submitted next, so this has to come before the input.
    if (focus) ImGui::SetKeyboardFocusHere();
    ImGui::SetNextItemWidth(-1);
    ui::FieldScope field;
    ImGui::InputTextWithHint(id, hint, &value);
    ui::note_text(value);
}

// The fields write straight into the panel's state, while the buttons only raise requests, so
// nothing is checked or stored until the section has been drawn.
void form(services::HostPanelState& p, Requests& asked) {
    ui::framed({.fill = ui::palette::kWell, .border = ui::palette::kHairline, .rounding = 8,
                .margin = ImVec4(10, 8, 10, 8), .fill_width = true},
               [&] {
                   if (p.loading_suggestions) ui::muted("Looking for online Tailscale peers…");
                   if (!p.suggestions.empty()) {
                       ui::muted("Suggestions");
                       for (size_t i = 0; i < p.suggestions.size(); ++i) {
                           if (i) ImGui::SameLine();
                           // The index serves as the id, so two suggestions of the same name
                           // remain separate buttons.
                           ImGui::PushID(static_cast<int>(i));
                           if (ui::action_button(p.suggestions[i].name).clicked && !asked.chosen)
                               asked.chosen = p.suggestions[i];
                           ImGui::PopID();
                       }
                       ui::add_space(4);
                   }
                   ui::muted("Name");
                   text_field("##machine-name", "", p.name, false);
                   ui::muted("Address");
                   // Reading the flag also clears it: the focus is asked for in one frame only,
                   // and the user can then move to another field.
                   text_field("##machine-address", "user@host", p.address, std::exchange(p.focus_address, false));
                   ui::muted_wrapped("Your login name on that machine, then @, then its address, as ssh takes it. "
                             "Virodada must be installed there, that login signed in to its desktop (an X11 "
                             "session), and ssh must log in with a key.");
                   if (ui::action_button(p.editing ? "Save" : "Add").clicked) asked.save = true;
                   ImGui::SameLine();
                   if (ui::action_button("Cancel").clicked) asked.cancel = true;
                   if (!p.form_error.empty()) warning(p.form_error);
               });
}

// The narrowest a machine's line is drawn beside its buttons.
constexpr float kNameRoom = 100;

// While `idle` is false, Edit, Remove and "Add machine…" are disabled and an open form is not
// drawn, though its text is kept and shows again later. "Check again" works throughout.
void section_body(const std::vector<MachineRow>& rows, services::HostPanelState& p, bool idle, Requests& asked) {
    for (const auto& r : rows) {
        // The rows' buttons share their labels; the machine's key as id tells them apart, and
        // stays the same when a row above goes away.
        ImGui::PushID(r.key.c_str());
        // The line wraps in the room the buttons leave; where too little is
        // left, the buttons go below it.
        const ImGuiStyle& style = ImGui::GetStyle();
        // Three gaps: one between the line and the first button, two between the buttons. With
        // buttons 90, 40 and 60 wide and gaps of 8 this is 214: a width of 400 leaves 186 and the
        // buttons go beside the line, a width of 300 leaves 86, under kNameRoom, and they go
        // below.
        const float buttons = ui::button_width("Check again") + ui::button_width("Edit") +
                              ui::button_width("Remove") + 3 * style.ItemSpacing.x;
        const float left = ImGui::GetCursorPosX();
        const float room = ImGui::GetContentRegionAvail().x - buttons;
        const bool beside = room >= kNameRoom;
        // A wrap position of 0 means the window's own edge, used when the line has the width to
        // itself.
        ImGui::PushTextWrapPos(beside ? left + room : 0.0f);
        ui::text(fmt::format("{} · {}", r.name, status_text(r.status)), 13, ui::palette::kText);
        ImGui::PopTextWrapPos();
        // A position counted from the window's start rather than from the end of the text, so the
        // buttons' place does not depend on how long the name is.
        if (beside) ImGui::SameLine(left + room + style.ItemSpacing.x);
        if (ui::action_button("Check again").clicked && !asked.check_again) asked.check_again = r.key;
        ImGui::BeginDisabled(!idle);
        ImGui::SameLine();
        if (ui::action_button("Edit").clicked && !asked.edit) asked.edit = r.key;
        ImGui::SameLine();
        if (ui::action_button("Remove").clicked && !asked.remove) asked.remove = r.key;
        ImGui::EndDisabled();
        for (const auto& d : r.displays) ui::muted("  " + d);
        // What the other computer said it is missing, and why one is out of reach.
        if (r.status != MachineRow::Status::Ready && r.status != MachineRow::Status::Checking && !r.detail.empty())
            ui::muted_wrapped("  " + r.detail);
        ui::add_space(2);
        ImGui::PopID();
    }
    if (rows.empty()) ui::muted("No machines configured.");
    if (!p.page_error.empty()) warning(p.page_error);
    ImGui::BeginDisabled(!idle);
    // Opened at once, not through a request, since it changes the form's state and not the rows;
    // the form is then drawn in this same frame. Pressed during an edit, it drops that edit and
    // empties the fields.
    if (ui::action_button("Add machine…").clicked) p.open_for_add();
    ImGui::EndDisabled();
    if (idle && p.form_open) {
        ui::add_space(6);
        form(p, asked);
    }
    if (!rows.empty()) {
        // At most one hint is shown, naming the first row in its state, and consent goes before
        // unreachable: with one machine of each, only the consent hint appears.
        auto consent = std::find_if(rows.begin(), rows.end(),
                                    [](const MachineRow& r) { return r.status == MachineRow::Status::NeedsConsent; });
        auto unreachable = std::find_if(rows.begin(), rows.end(),
                                        [](const MachineRow& r) { return r.status == MachineRow::Status::Unreachable; });
        if (consent != rows.end())
            ui::muted_wrapped(fmt::format("On {}, sign in to its desktop in an X11 session (or set DISPLAY there as the "
                                  "line above says), then check again.",
                                  consent->name));
        else if (unreachable != rows.end())
            ui::muted_wrapped(fmt::format("Could not reach {} over ssh. Both machines need to be on the same Tailscale "
                                  "network, or ssh keys set up.",
                                  unreachable->ssh));
    }
    ui::add_space(8);
}

}  // namespace

bool VirodadaApp::has_ssh_machines() { return true; }

// Draws the section, then carries out what was asked in a fixed order: suggestion, edit, check,
// removal, and last save or cancel. The save branch returns early when it is refused, so a step
// added after it would not always run.
void VirodadaApp::ssh_machines_section() {
    // Folded until the user opens it, or a notice about one of these
    // machines brings the page forward.
    const bool noticed = show_machines && machine_notice &&
                         std::any_of(config.machines.begin(), config.machines.end(), [&](const config::Machine& m) {
                             return !m.paired && machine_key(m) == machine_notice->key;
                         });
    // Has to come before the header it applies to. machine_settings clears show_machines after
    // this call, so the section is forced open for one frame and the user can fold it again.
    if (noticed) ImGui::SetNextItemOpen(true);
    const bool open = ImGui::CollapsingHeader(kSection);
    ui::trace::record_item(ui::trace::Kind::Heading, kSection, open);
    // While folded, the suggestions are not polled, so an answer waits in its channel until the
    // section is open again.
    if (!open) return;

    host_panel.poll_suggestions();
    // A list of this frame's own: the requests below still look up their rows in it after the
    // configured machines have changed.
    std::vector<MachineRow> rows = discovery.rows();
    std::erase_if(rows, [](const MachineRow& r) { return r.ssh.empty(); });
    const bool idle = phase == phase::idle;
    Requests asked;
    ImGui::Indent();
    ui::field("Machines", [&] { section_body(rows, host_panel, idle, asked); });
    ImGui::Unindent();

    // The selection is an index, which may mean another display once the list is rebuilt, so it is
    // carried over by the display's id. An index past the end carries none.
    auto keep_selection = [&] {
        std::optional<std::string> keep;
        if (selected_display < displays.size()) keep = displays[selected_display].id;
        rebuild_displays(keep);
    };
    // The settings file is written first; the machine list and the displays
    // follow only once it holds the new list.
    auto save_machines = [&](std::vector<config::Machine> before) -> Result<void> {
        // The caller has already changed config.machines and hands over the list from before. A
        // failed save puts that list back, so a change that was not saved does not stay in memory.
        if (auto saved = config.save_to_inner(config_path, true); !saved) {
            config.machines = std::move(before);
            return saved;
        }
        host_panel.page_error.clear();
        discovery.set_machines(config.machines);
        keep_selection();
        return {};
    };

    if (asked.chosen) host_panel.choose(*asked.chosen);
    if (asked.edit) {
        auto row = std::find_if(rows.begin(), rows.end(), [&](const MachineRow& r) { return r.key == *asked.edit; });
        // The form opens with the name and address as listed, and the key is what a later save
        // finds the machine by.
        if (row != rows.end()) host_panel.open_for_edit(row->key, row->name, row->ssh);
    }
    if (asked.check_again && discovery.check_again(*asked.check_again)) keep_selection();
    if (asked.remove) {
        auto before = config.machines;
        std::erase_if(config.machines, [&](const config::Machine& m) { return machine_key(m) == *asked.remove; });
        // An unchanged size means no machine had that key, so there is nothing to save.
        if (config.machines.size() != before.size()) {
            if (auto saved = save_machines(std::move(before)); !saved)
                host_panel.page_error = fmt::format("Could not remove machine: {:#}", saved.error());
        }
    }
    if (asked.save) {
        auto checked = machines::panel::validate_machine_entry(host_panel.name, host_panel.address, config.machines,
                                                               host_panel.editing);
        // A refusal leaves the form open with its text, so the user can correct it.
        if (auto* refusal = std::get_if<std::string>(&checked)) {
            host_panel.form_error = *refusal;
            return;
        }
        const auto& entry = std::get<machines::panel::MachineEntry>(checked);
        auto before = config.machines;
        // `editing` decides between appending and replacing, just as it chose the button's label.
        // If the edited machine was removed meanwhile, the replacement finds no such key, and its
        // message is shown in the form instead of the machine being added anew.
        if (!host_panel.editing) {
            config.machines.push_back(config::Machine{.name = entry.name, .ssh = entry.ssh});
        } else if (auto gone = machines::panel::replace_machine_in_place(config.machines, *host_panel.editing, entry)) {
            config.machines = std::move(before);
            host_panel.form_error = *gone;
            return;
        }
        // save_machines has already restored the list by now; the form stays open, so a second try
        // needs no retyping.
        if (auto saved = save_machines(std::move(before)); !saved) {
            host_panel.form_error = fmt::format("Could not save machine: {:#}", saved.error());
            return;
        }
        // Reached only once the settings are saved.
        host_panel.close_form();
    } else if (asked.cancel) {
        host_panel.close_form();
    }
}

}  // namespace virodada::app
