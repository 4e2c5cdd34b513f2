#pragma once
// Where the settings live, where recordings go by default, and the other
// XDG folders of the program.

#include <filesystem>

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

}  // namespace virodada::paths
