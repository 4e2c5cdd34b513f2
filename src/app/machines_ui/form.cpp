/*
 * Keeps the fields, messages and suggestions of the entry form for ssh machines, and checks what
 * was typed before it may enter the machine list. Opening the form fills its fields and starts a
 * lookup of suggestions; polling later moves the answer from the channel into the state without
 * waiting for it. On a save, the fields go through the check, and only an entry, not a message, is
 * meant for the list. The key in `editing` ties these steps together: it is none while adding, and
 * otherwise names the one machine being edited.
 */
#include "app/machines_ui/form.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "remote/discovery.hpp"
#include "remote/ssh.hpp"

namespace virodada::app::machines::panel {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds A to Z only: "Desk" equals "DESK", while bytes outside ASCII must match exactly. The sizes
// are compared first because std::equal is given no end for `b`.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// While editing, the machine with that key is left out, so an entry saved with its name or address
// unchanged does not clash with itself.
bool is_other(const config::Machine& m, const std::optional<std::string>& editing) {
    return !editing || ::virodada::machines::discovery::machine_key(m) != *editing;
}

}  // namespace

void HostPanelState::close_form() {
    form_open = false;
    editing.reset();
    form_error.clear();
    loading_suggestions = false;
    suggestions_rx.reset();
    suggestions.clear();
    focus_address = false;
}

void HostPanelState::reload_suggestions() {
    suggestions.clear();
    loading_suggestions = false;
    // The old receiver goes before a new lookup starts, so a late answer to the earlier one cannot
    // fill this form.
    suggestions_rx.reset();
    suggestions_rx = tailscale::spawn_tailscale_suggestions(tailscale::default_login());
    // Without a receiver no answer can come, so the form must not show that it is waiting.
    loading_suggestions = suggestions_rx.has_value();
}

void HostPanelState::poll_suggestions() {
    if (!suggestions_rx) return;
    auto got = suggestions_rx->try_recv();
    // Still to come: the receiver is kept for the next poll. Any other status ends the lookup,
    // with an empty list when it brought no value.
    if (got.status == RecvStatus::Empty) return;
    if (got.status == RecvStatus::Got && got.value)
        suggestions = std::move(*got.value);
    else
        suggestions.clear();
    loading_suggestions = false;
    suggestions_rx.reset();
}

void HostPanelState::open_for_add() {
    form_open = true;
    editing.reset();
    name.clear();
    address.clear();
    form_error.clear();
    focus_address = false;
    reload_suggestions();
}

void HostPanelState::open_for_edit(const std::string& key, const std::string& row_name, const std::string& row_ssh) {
    form_open = true;
    editing = key;
    name = row_name;
    address = row_ssh;
    form_error.clear();
    focus_address = true;
    reload_suggestions();
}

// Leaves `editing` as it is, so a suggestion picked during an edit still replaces the same
// machine.
void HostPanelState::choose(const MachineSuggestion& s) {
    name = s.name;
    address = s.ssh;
    form_error.clear();
    focus_address = true;
}

std::variant<MachineEntry, std::string> validate_machine_entry(std::string_view name, std::string_view address,
                                                               const std::vector<config::Machine>& machines,
                                                               const std::optional<std::string>& editing) {
    const std::string_view n = trim_white_space(name);
    if (n.empty()) return std::string("Enter a machine name.");
    for (const auto& m : machines) {
        if (is_other(m, editing) && equal_ignoring_case(m.name, n)) return std::string("That machine name is already in use.");
    }
    const std::string_view a = trim_white_space(address);
    // Exactly one "@" with more than white space on each side: "user@host" passes; "host", "user@"
    // and "a@b@c" are refused.
    const auto at = a.find('@');
    if (at == std::string_view::npos || a.find('@', at + 1) != std::string_view::npos ||
        trim_white_space(a.substr(0, at)).empty() || trim_white_space(a.substr(at + 1)).empty())
        return std::string("Address must look like user@host.");
    // ssh reads a destination starting with "-" as an option (which can run
    // a local command), so such an address is never stored.
    if (auto ok = remote_ssh::check_login(a); !ok) return "That address cannot be used: " + ok.error().message();
    // The whole address is compared, login included: "User@host" clashes with "user@host",
    // "other@host" does not.
    for (const auto& m : machines) {
        if (is_other(m, editing) && equal_ignoring_case(trim_white_space(m.ssh), a))
            return std::string("That address is already in use by another machine.");
    }
    return MachineEntry{std::string(n), std::string(a)};
}

std::optional<std::string> replace_machine_in_place(std::vector<config::Machine>& machines, const std::string& key,
                                                    const MachineEntry& entry) {
    for (auto& m : machines) {
        if (::virodada::machines::discovery::machine_key(m) == key) {
            m.name = entry.name;
            m.ssh = entry.ssh;
            return std::nullopt;
        }
    }
    return std::string("Could not find that machine anymore.");
}

}  // namespace virodada::app::machines::panel
