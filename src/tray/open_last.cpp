#include "base/lines.hpp"
#include "config/config.hpp"
#include "paths/recording/recording_paths.hpp"
#include "tray/presence.hpp"

namespace virodada::tray {

Result<void> open_last_recording() {
    // Read again: the window may have changed the last recording since.
    if (auto last = config::Config::load().last_file) {
        if (auto opened = paths::open_path(*last); !opened) {
            linef("virodada: cannot open the last recording: {:#}", opened.error());
            return opened;
        }
    }
    return {};
}

}  // namespace virodada::tray
