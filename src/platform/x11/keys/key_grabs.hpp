#pragma once
// The desktop's global shortcut facility: a hotkey named by its system text
// ("ctrl+shift+r", "shift+super+]") is registered under an id, and its presses
// and releases wait on a queue that the main thread drains without blocking.
// The X11 version grabs the keys on the root window. No X11 header leaks
// from here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace virodada::hotkeys {

struct HotkeyEvent {
    uint32_t id = 0;
    bool pressed = false;  // false: released
};

class Facility {
public:
    virtual ~Facility() = default;
    // The id of the hotkey the text names. Fails when the text names no
    // hotkey, or when the desktop refuses it; an error of kind
    // `kHeldElsewhere` means another program holds that combination.
    // Registering a combination again gives the same id.
    virtual Result<uint32_t> register_hotkey(std::string_view text) = 0;
    // Undoes one registration of the id.
    virtual void unregister(uint32_t id) = 0;
    // Every event waiting, in arrival order; never blocks.
    virtual std::vector<HotkeyEvent> drain() = 0;
};

inline constexpr std::string_view kHeldElsewhere = "held elsewhere";

namespace x11 {

// Grabs on the root window of `display` (else $DISPLAY) over a connection of
// its own, so the presses arrive whatever window has the focus, also with
// Num Lock or Caps Lock on.
Result<std::unique_ptr<Facility>> open_facility(const std::optional<std::string>& display = {});

}  // namespace x11
}  // namespace virodada::hotkeys
