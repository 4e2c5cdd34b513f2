/*
 * Turns the key presses of one frame into at most one new chord for a slot. The first press that
 * makes a chord decides the step: it is stored, or reported as a clash with the shortcuts left
 * untouched.
 */
#include "hotkeys/capture.hpp"

#include <algorithm>

namespace virodada::hotkeys {

std::optional<Chord> chord_from_press(Modifiers mods, Key key) {
    if (key.kind != Key::Kind::character) return std::nullopt;
    Chord c;
    const char ch = key.ch >= 'A' && key.ch <= 'Z' ? char(key.ch - 'A' + 'a') : key.ch;
    if (ch == '[') {
        c.key = "bracketleft";
    } else if (ch == ']') {
        c.key = "bracketright";
    } else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
        c.key = std::string(1, ch);
    } else {
        return std::nullopt;
    }
    c.ctrl = mods.ctrl;
    c.alt = mods.alt;
    c.shift = mods.shift;
    c.super = mods.super;
    if (!c.has_modifier()) return std::nullopt;
    return c;
}

CaptureOutcome capture_step(Shortcuts& shortcuts, Slot slot, bool take_running, std::span<const KeyEvent> events) {
    if (take_running) return CaptureOutcome::ended;
    // The whole frame is scanned before any press is used, so Escape wins even over a usable press
    // that arrived earlier in the same frame.
    if (std::ranges::any_of(events, [](const KeyEvent& e) { return e.key.kind == Key::Kind::escape; })) {
        return CaptureOutcome::ended;
    }
    for (const KeyEvent& e : events) {
        // A key held down since before the capture began must not count as the new choice.
        if (e.repeat) continue;
        auto chord = chord_from_press(e.mods, e.key);
        if (!chord) continue;
        if (shortcuts.clash(slot, *chord)) return CaptureOutcome::clash;
        shortcuts.set(slot, *chord);
        return CaptureOutcome::stored;
    }
    return CaptureOutcome::waiting;
}

}  // namespace virodada::hotkeys
