#pragma once
// One global shortcut as a value: a key and the modifiers held with it, with
// the text grammar of the settings file and its three text forms.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace virodada::hotkeys {

// The five shortcut slots. Their order is the order of the settings table,
// of registration and of the clash scan.
enum class Slot : uint8_t { record, stop, pause, display_prev, display_next };

inline constexpr std::array<Slot, 5> kSlots = {Slot::record, Slot::stop, Slot::pause, Slot::display_prev,
                                               Slot::display_next};

// What a pressed shortcut asks for; one value per slot, numbered as the slot.
enum class Action : uint8_t { Record, Stop, Pause, DisplayPrev, DisplayNext };

inline Action action_of(Slot s) { return Action(uint8_t(s)); }
// The slot's key in the settings table, such as "display_prev".
std::string_view slot_key(Slot s);

struct Chord {
    // "bracketleft", "bracketright", a digit or a lower-case ASCII letter.
    std::string key;
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool super = false;

    // None when `text` is not a chord: pieces joined by "+", modifier words
    // and exactly one key, in any order, case and spacing.
    static std::optional<Chord> parse(std::string_view text);

    // The stored form, such as "shift+super+bracketleft".
    std::string canonical() const;
    // The form shown to the user, such as "Super+Shift+[" or "Ctrl+Shift+R".
    std::string label() const;
    // The form handed to the global shortcut facility, such as "shift+super+[".
    std::string hotkey_string() const;

    bool has_modifier() const { return ctrl || alt || shift || super; }

    bool operator==(const Chord&) const = default;
};

}  // namespace virodada::hotkeys
