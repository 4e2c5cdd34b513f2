#pragma once
// The `shortcuts` table of the settings: one chord text per global shortcut.
// Texts are kept exactly as read; whether they parse is checked where a
// chord is used.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/toml/reader.hpp"
#include "base/toml/writer.hpp"
#include "hotkeys/chord.hpp"

namespace virodada::hotkeys {

// The two display defaults are not in canonical chord form and stay so in
// the file until the user changes them.
inline constexpr std::string_view kDefaultRecord = "ctrl+shift+r";
inline constexpr std::string_view kDefaultStop = "ctrl+shift+s";
inline constexpr std::string_view kDefaultPause = "ctrl+shift+p";
inline constexpr std::string_view kDefaultDisplayPrev = "super+shift+bracketleft";
inline constexpr std::string_view kDefaultDisplayNext = "super+shift+bracketright";

struct Shortcuts {
    std::string record{kDefaultRecord};
    std::string stop{kDefaultStop};
    std::string pause{kDefaultPause};
    std::string display_prev{kDefaultDisplayPrev};
    std::string display_next{kDefaultDisplayNext};

    static Shortcuts defaults() { return Shortcuts{}; }

    // The slot's text as stored.
    const std::string& text(Slot s) const;
    // The slot's chord; a text that does not parse gives the slot's default.
    Chord chord(Slot s) const;
    // Stores the chord in canonical form.
    void set(Slot s, const Chord& c);
    // Whether another slot already holds this chord (compared in canonical
    // form, each slot as `chord` gives it).
    bool clash(Slot s, const Chord& c) const;

    bool operator==(const Shortcuts&) const = default;
};

// The settings key `shortcuts`: a table, or an array of the five texts in
// slot order.
Result<Shortcuts> read_shortcuts(const toml_io::TomlValue& v);
// The slot's default text.
std::string_view default_text(Slot s);
// The slot's default chord.
Chord default_chord(Slot s);

// Writes the `[shortcuts]` table.
void write_shortcuts(toml_io::TomlWriter& w, const Shortcuts& s);

}  // namespace virodada::hotkeys
