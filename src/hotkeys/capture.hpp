#pragma once
// Capturing a new shortcut from the keyboard: a key press with modifiers
// becomes a chord, and one capture step decides over a frame's key events
// whether a slot gets a new chord. The window that owns the events turns its
// toolkit's key codes into `KeyEvent`s.

#include <optional>
#include <span>

#include "hotkeys/chord.hpp"
#include "hotkeys/shortcuts.hpp"

namespace virodada::hotkeys {

struct Modifiers {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool super = false;
};

// A physical key, named as on a US keyboard, not the character it types.
struct Key {
    enum class Kind : uint8_t { other, escape, character };
    Kind kind = Kind::other;
    char ch = 0;  // for `character`: a letter, a digit, '[' or ']'

    static Key character(char c) { return {Kind::character, c}; }
    static Key escape() { return {Kind::escape, 0}; }
    static Key other() { return {}; }
};

// One key press of a frame, in arrival order.
struct KeyEvent {
    Key key;
    Modifiers mods;
    bool repeat = false;  // the key was already down (auto-repeat)
};

// The chord a press makes: a letter, digit or bracket key with at least one
// modifier; none otherwise.
std::optional<Chord> chord_from_press(Modifiers mods, Key key);

enum class CaptureOutcome {
    waiting,  // nothing usable pressed yet: keep capturing, look again within 50 ms
    ended,    // Escape, or a take is recording: the capture ends without a change
    clash,    // another slot holds the pressed chord: the capture ends without a change
    stored,   // the slot holds the pressed chord in canonical form; save and re-register
};

// One step of capturing a chord for `slot` from this frame's key presses.
// `take_running` is true while a take records or is paused.
CaptureOutcome capture_step(Shortcuts& shortcuts, Slot slot, bool take_running, std::span<const KeyEvent> events);

}  // namespace virodada::hotkeys
