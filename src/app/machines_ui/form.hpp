#pragma once
// The ssh machine entry form of the Machines page: its fields, the checks of
// an entry and the replacement of an edited machine. Main thread only; the
// Tailscale suggestions arrive through their channel, read without blocking.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "remote/tailscale.hpp"

namespace virodada::app::machines::panel {

namespace tailscale = ::virodada::machines::tailscale;
using tailscale::MachineSuggestion;

struct HostPanelState {
    std::optional<tailscale::Suggestions::Receiver> suggestions_rx;
    std::string name, address;
    std::string form_error;
    std::string page_error;
    std::vector<MachineSuggestion> suggestions;
    // Key of the machine being edited; none while adding.
    std::optional<std::string> editing;
    bool form_open = false;
    bool loading_suggestions = false;
    bool focus_address = false;

    void close_form();
    void reload_suggestions();
    void poll_suggestions();
    void open_for_add();
    void open_for_edit(const std::string& key, const std::string& row_name, const std::string& row_ssh);
    void choose(const MachineSuggestion& s);
};

struct MachineEntry {
    std::string name, ssh;
};

// The trimmed name and address, or the message that refuses them.
std::variant<MachineEntry, std::string> validate_machine_entry(std::string_view name, std::string_view address,
                                                               const std::vector<config::Machine>& machines,
                                                               const std::optional<std::string>& editing);

// Renames the machine with that key in place; a message when it is gone.
std::optional<std::string> replace_machine_in_place(std::vector<config::Machine>& machines, const std::string& key,
                                                    const MachineEntry& entry);

}  // namespace virodada::app::machines::panel
