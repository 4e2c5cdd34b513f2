#pragma once
// The five shortcut slots registered as global shortcuts, and the pressed
// shortcut handed to the frame. Main thread only.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "hotkeys/chord.hpp"
#include "hotkeys/shortcuts.hpp"
#include "platform/x11/keys/key_grabs.hpp"

namespace virodada::hotkeys {

class Hotkeys {
public:
    // Over the desktop's own facility (the X display in $DISPLAY).
    static Result<Hotkeys> open();
    explicit Hotkeys(std::unique_ptr<Facility> facility);
    Hotkeys(Hotkeys&&) = default;
    Hotkeys& operator=(Hotkeys&&);
    ~Hotkeys();

    // Unregisters everything and registers the five slots again, in slot
    // order. A slot that cannot be registered has no global shortcut until the
    // next apply; the returned errors say which and why, one per slot, for the
    // caller to print. A chord without a modifier is never registered (it
    // would take that key from every program): the slot's default is.
    std::vector<Error> apply(const Shortcuts& shortcuts);
    // The slots the last apply could not register because another program
    // holds their chord, in slot order.
    const std::vector<Slot>& held_elsewhere() const { return held_; }

    // Takes every waiting event without blocking: the action of the last
    // press of a registered shortcut, if any. When two slots hold one chord
    // the earlier slot acts.
    std::optional<Action> take_pressed();

private:
    void unregister_all();

    std::unique_ptr<Facility> facility_;
    std::vector<std::pair<uint32_t, Action>> ids_;  // registration order
    std::vector<Slot> held_;
};

}  // namespace virodada::hotkeys
