#pragma once
// Open at login. On Linux the login item is an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/virodada.desktop, which the desktop session
// starts when the user logs in.

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace virodada::autostart {

namespace fs = std::filesystem;

// What the entry on disk says.
enum class Status {
    NotRegistered,  // no entry
    Enabled,        // an entry the session starts
    Disabled,       // an entry turned off (Hidden=true, or the GNOME switch off)
};

enum class Action { nothing, register_item, unregister_item };

// Which action makes the registration match the setting.
Action action_for(bool enabled, Status status);

namespace linux {

// $XDG_CONFIG_HOME/autostart/virodada.desktop.
fs::path entry_path();

// The entry that starts `program` with no arguments. The path is quoted as
// the Desktop Entry rules ask, so no character of it reaches the session's
// command line as syntax; a path with a control character or that is not
// UTF-8 cannot be written into an entry and is refused.
Result<std::string> entry_text(const fs::path& program);

Result<Status> status(const fs::path& entry);

// Makes the entry match `enabled` for `program`; the failure of writing or
// removing it.
Result<void> apply_at(bool enabled, const fs::path& entry, const fs::path& program);

// As apply_at for the running program at entry_path(); a failure is printed
// as "virodada: autostart entry: …" and nothing else happens.
void apply(bool enabled);

}  // namespace linux

}  // namespace virodada::autostart
