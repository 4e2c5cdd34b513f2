#pragma once
// The monitors as GNOME's compositor names them (mutter's
// org.gnome.Mutter.DisplayConfig), for a session whose X server (XWayland)
// gives no EDID to name them by.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace virodada::platform::dbus {

struct NamedMonitor {
    int x = 0, y = 0;           // the logical monitor's place
    std::string connector;      // "DP-1"
    std::string display_name;   // "Dell Inc. 27\"", as GNOME's settings show it
};

// The monitors of the current layout, one per logical monitor's first
// monitor; none when there is no session bus or nobody owns the
// compositor's name on it.
// A compositor that owns it and answers wrongly is an error.
Result<std::optional<std::vector<NamedMonitor>>> mutter_monitors(int timeout_ms);

}  // namespace virodada::platform::dbus
