#pragma once
// Ready-made machine entries from the user's Tailscale network: the peers
// that are online and are not phones, as name and ssh login. Asked on a
// background thread; a missing, slow or unreadable tool gives no entries.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"

namespace virodada::machines::tailscale {

struct MachineSuggestion {
    std::string name, ssh;
    bool operator==(const MachineSuggestion&) const = default;
};

using Suggestions = Channel<std::vector<MachineSuggestion>>;

// One thread, one list; none when the thread cannot start.
std::optional<Suggestions::Receiver> spawn_tailscale_suggestions(std::string login);
// The tool's standard output, when it ends well within 3 s.
std::optional<std::string> tailscale_status_json(const std::vector<std::string>& args);
std::vector<MachineSuggestion> parse_tailscale_peer_suggestions(std::string_view status, std::string_view login);
// The login the form offers: USER, trimmed; "user" when unset or blank.
std::string default_login();

}  // namespace virodada::machines::tailscale
