#pragma once
// The application's small paired-computer helpers, shared by the pairing
// panel and the `pair` command: where the store lives, this computer's name
// and introduction, and pairing with a computer at given addresses.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "libs/virodada-pairing/document.hpp"
#include "libs/virodada-pairing/store.hpp"

namespace virodada::paired {

// "paired-computers.json" in the settings folder.
Result<virodada_pairing::Store> store();
// The host name, without control characters, at most 64 characters;
// "This computer" when it cannot be read or is empty.
std::string computer_name();
// The same rule on a given host name buffer (what `computer_name` reads).
std::string computer_name_from(std::string_view raw);
virodada_pairing::Introduction introduction(const virodada_pairing::Data& data);
// Pairs with the computer showing `code` at one of `addresses`; the new
// peer to store, or a text for the user.
std::expected<virodada_pairing::Peer, std::string> pair_at_addresses(const std::vector<std::string>& addresses,
                                                                     const std::string& code,
                                                                     const virodada_pairing::Introduction& own);

// The machine entry that stands for a paired computer.
config::Machine machine_of(const virodada_pairing::Peer& peer);
// Every paired computer this computer may record, as machine entries, in
// store order; none when nothing was ever paired here.
Result<std::vector<config::Machine>> recordable_machines();

// What a pairing allows, as the paired-computer lists show it.
std::string_view kind_text(const virodada_pairing::Peer& peer);
// A typed pairing code with every white-space character (Unicode's sense)
// taken out, when six ASCII digits remain.
std::optional<std::string> typed_code(std::string_view typed);

}  // namespace virodada::paired
