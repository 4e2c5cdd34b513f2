#pragma once
// Where the settings live, where recordings go by default, and the other
// XDG folders of the program.

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace virodada::paths {

namespace fs = std::filesystem;

// The home folder: $HOME when set and not empty, otherwise the user's home
// from the password database, "." when even that is unknown.
fs::path home_dir();

// $VIRODADA_CONFIG_DIR/config.toml when that variable is set (to anything,
// also empty); otherwise $XDG_CONFIG_HOME/virodada/config.toml, with
// XDG_CONFIG_HOME defaulting to ~/.config.
fs::path config_path();
// The folder of config_path(); "." when it has none.
fs::path config_dir();
// The videos folder of the XDG user dirs joined with "Recordings"
// (default ~/Videos/Recordings).
fs::path default_out_dir();
// $XDG_DATA_HOME/virodada (default ~/.local/share/virodada).
fs::path data_dir();
// $XDG_CACHE_HOME (default ~/.cache).
fs::path cache_home();
// $XDG_CONFIG_HOME (default ~/.config).
fs::path config_home();

// Why no new file could be made in `folder`, the attempt having failed
// with `err`, in words that name what is in the way: a folder that does not
// exist, a link whose target does not (the target named), a file where a
// folder should be, or a folder that exists and cannot be written to (with
// the system's reason).
std::string folder_fault(const fs::path& folder, int err);
// Makes `folder` and the folders above it where they are missing; a
// failure says what is in the way, as folder_fault does.
Result<void> make_folder(const fs::path& folder);

}  // namespace virodada::paths
