#pragma once
// The displays the user can record, in a fixed order with readable labels,
// and the measurements of one display.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "displays/edid.hpp"
#include "platform/dbus/display_config.hpp"
#include "platform/x11/x11.hpp"

namespace virodada::displays {

struct Display {
    std::string id;     // the RandR output id in decimal
    // As the desktop names it, by the output's connector or the monitor's
    // name: "Display · DP-1 · 2560×1440", " · primary" added for the
    // primary one ("Display 63 · 1920×1080" when the server names none).
    std::string label;
    float x = 0, y = 0, width = 0, height = 0;  // bounds in global points
    float scale = 1;
    bool primary = false;
};

// One display as the platform reports it, before ordering and labelling.
struct RawDisplay {
    std::string id;
    float x = 0, y = 0, width = 0, height = 0;  // points
    uint32_t pixel_width = 0, pixel_height = 0;
    bool primary = false;
    // The monitor's maker and model from its EDID ("Dell U2720Q"), else the
    // desktop's name for it, else the RandR output's connector ("HDMI-A-1")
    // or the monitor's name; may be empty.
    std::string name;
};

// The desktop's own names of its monitors, where it gives them (GNOME's
// compositor); none where nobody answers.
using DesktopNames = std::function<std::optional<std::vector<platform::dbus::NamedMonitor>>()>;
inline constexpr int kDesktopAnswerMs = 1000;

// The platform's monitors named: by EDID (maker spelled out from the PNP id
// table at `pnp_ids`), else by `desktop_names` matched by place, else by
// connector. The desktop is asked only when a monitor has no EDID.
std::vector<RawDisplay> named(const std::vector<x11::Monitor>& monitors, const DesktopNames& desktop_names,
                              const std::filesystem::path& pnp_ids = kPnpIds);

// The label by the display's name; by its id when it has none. Displays of
// one name are told apart by place, "Dell U2720Q (left)", in `from_raw`.
std::string label_for(std::string_view id, std::string_view name, uint32_t width, uint32_t height);

// Labels, scales and `finish`es a platform list.
std::vector<Display> from_raw(const std::vector<RawDisplay>& raw);

// Primary first, then by id text byte by byte; exactly one primary display
// (the first, when none is), whose label is marked.
std::vector<Display> finish(std::vector<Display> list);

// The displays of the X server (DISPLAY); never fails: a display that cannot
// be read gives an empty list after a line on standard error.
std::vector<Display> list();
std::vector<RawDisplay> list_raw();
// The same, with the reason when the displays cannot be read.
Result<std::vector<RawDisplay>> read_raw();
Result<std::vector<Display>> read();

// Parses an id as an unsigned 32-bit decimal number ("+" allowed in front).
std::optional<uint32_t> parse_id(std::string_view id);

// The measurements of display `id` among `raw`; none when the id does not
// parse. A display that is not there measures 0.
std::optional<nlohmann::json> metrics_for(std::string_view id, const std::vector<RawDisplay>& raw);
std::optional<nlohmann::json> metrics_for_id(std::string_view id);

}  // namespace virodada::displays
