#pragma once
// A monitor's name from its EDID block: the maker's three-letter PNP id,
// spelled out from the system's PNP id table where there is one, and the
// model from the monitor-name descriptor.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace virodada::displays {

// Debian's hwdata package ships it.
inline constexpr const char* kPnpIds = "/usr/share/hwdata/pnp.ids";

struct EdidIdentity {
    std::string maker;  // the PNP id, "DEL"
    std::string model;  // the monitor-name descriptor, "DELL U2720Q"; may be empty
};

// None when the bytes are not an EDID block (short, wrong header, a maker
// id that is not three letters).
std::optional<EdidIdentity> parse_edid(std::string_view bytes);

// The maker's name for a PNP id in the table at `table` ("Dell Inc."); none
// when the table or the id is not there.
std::optional<std::string> pnp_maker(std::string_view id, const std::filesystem::path& table = kPnpIds);

// "Dell U2720Q": the maker's name, or its PNP id without a table, with the
// model; the model alone carries the maker when it starts with the maker's
// first word.
std::string monitor_name(const EdidIdentity& identity, const std::filesystem::path& table = kPnpIds);

}  // namespace virodada::displays
