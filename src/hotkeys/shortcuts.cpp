/*
 * Maps each slot to its text field and default, and gives the chord that is in force for it.
 * Reading keeps texts unparsed, so a bad text survives in the settings while its slot works with
 * the default chord. Both tables below are indexed by the slot's number and must follow the order
 * of the enum.
 */
#include "hotkeys/shortcuts.hpp"

#include <cstdio>
#include <cstdlib>

namespace virodada::hotkeys {

namespace {

// The slot's text field, indexed by slot.
constexpr std::string Shortcuts::*kFields[] = {&Shortcuts::record, &Shortcuts::stop, &Shortcuts::pause,
                                                &Shortcuts::display_prev, &Shortcuts::display_next};
constexpr std::string_view kDefaults[] = {kDefaultRecord, kDefaultStop, kDefaultPause, kDefaultDisplayPrev,
                                          kDefaultDisplayNext};

}  // namespace

std::string_view default_text(Slot s) { return kDefaults[size_t(s)]; }

Chord default_chord(Slot s) {
    auto c = Chord::parse(default_text(s));
    // Other code falls back on this chord without a check, so a built-in text that does not parse
    // ends the program.
    if (!c) {
        std::fputs("default shortcut parses\n", stderr);
        std::abort();
    }
    return std::move(*c);
}

const std::string& Shortcuts::text(Slot s) const { return this->*kFields[size_t(s)]; }

Chord Shortcuts::chord(Slot s) const {
    auto c = Chord::parse(text(s));
    return c ? std::move(*c) : default_chord(s);
}

void Shortcuts::set(Slot s, const Chord& c) { this->*kFields[size_t(s)] = c.canonical(); }

bool Shortcuts::clash(Slot s, const Chord& c) const {
    const std::string wanted = c.canonical();
    for (Slot other : kSlots) {
        // Compares the chords in force, not the texts: a slot whose text does not parse counts as
        // holding its default, and "super+shift+[" matches "shift+super+bracketleft".
        if (other != s && chord(other).canonical() == wanted) return true;
    }
    return false;
}

Result<Shortcuts> read_shortcuts(const toml_io::TomlValue& v) {
    toml_io::TomlRecord r =
        TRY(toml_io::TomlRecord::open(v, "Shortcuts", {"record", "stop", "pause", "display_prev", "display_next"}));
    Shortcuts out;
    for (Slot s : kSlots) {
        // The text is not parsed here, so an invalid chord does not make reading fail.
        out.*kFields[size_t(s)] = TRY(toml_io::read_string(r.get(slot_key(s)), std::string(default_text(s))));
    }
    return out;
}

void write_shortcuts(toml_io::TomlWriter& w, const Shortcuts& s) {
    w.table("shortcuts");
    for (Slot slot : kSlots) w.string(slot_key(slot), s.text(slot));
}

}  // namespace virodada::hotkeys
