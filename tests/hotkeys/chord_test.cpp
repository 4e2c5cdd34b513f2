// The chord grammar and its three text forms, the shortcut table's fallback
// and clash rules, and the capture of a chord from key presses.

#include <gtest/gtest.h>

#include "hotkeys/capture.hpp"
#include "hotkeys/chord.hpp"
#include "hotkeys/shortcuts.hpp"

namespace virodada::hotkeys {
namespace {

// Each text is parsed once and written three ways. The canonical and hotkey forms put modifiers in
// the order ctrl, alt, shift, super and differ only in naming a bracket or writing it as a
// character. The label puts Super first.
TEST(Chord, ParsesAndWritesItsThreeForms) {
    struct Case {
        const char* text;
        const char* canonical;
        const char* label;
        const char* hotkey;
    };
    // Case, blanks around a part and the order of parts do not matter, so the key may come first.
    // Aliases such as control, cmd, meta, logo and opt map to one modifier, and a modifier given
    // twice counts once: "Option+Alt+0" is plain alt+0.
    const Case cases[] = {
        {"ctrl+shift+r", "ctrl+shift+r", "Ctrl+Shift+R", "ctrl+shift+r"},
        {"CTRL+Shift+R", "ctrl+shift+r", "Ctrl+Shift+R", "ctrl+shift+r"},
        {" ctrl + shift + r ", "ctrl+shift+r", "Ctrl+Shift+R", "ctrl+shift+r"},
        {"r+shift+control", "ctrl+shift+r", "Ctrl+Shift+R", "ctrl+shift+r"},
        {"\tShift\t+ Ctrl +R\n", "ctrl+shift+r", "Ctrl+Shift+R", "ctrl+shift+r"},
        {"ctrl+ctrl+r", "ctrl+r", "Ctrl+R", "ctrl+r"},
        {"cmd+[", "super+bracketleft", "Super+[", "super+["},
        {"command+openbracket", "super+bracketleft", "Super+[", "super+["},
        {"super+shift+bracketleft", "shift+super+bracketleft", "Super+Shift+[", "shift+super+["},
        {"super+shift+bracketright", "shift+super+bracketright", "Super+Shift+]", "shift+super+]"},
        {"meta+closebracket", "super+bracketright", "Super+]", "super+]"},
        {"logo+]", "super+bracketright", "Super+]", "super+]"},
        {"opt+7", "alt+7", "Alt+7", "alt+7"},
        {"Option+Alt+0", "alt+0", "Alt+0", "alt+0"},
        {"shift+alt+super+ctrl+z", "ctrl+alt+shift+super+z", "Super+Ctrl+Alt+Shift+Z", "ctrl+alt+shift+super+z"},
        {"r", "r", "R", "r"},  // valid, though never registered as a global shortcut
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto chord = Chord::parse(c.text);
        ASSERT_TRUE(chord);
        EXPECT_EQ(chord->canonical(), c.canonical);
        EXPECT_EQ(chord->label(), c.label);
        EXPECT_EQ(chord->hotkey_string(), c.hotkey);
        // The canonical form reads back as the same chord.
        EXPECT_EQ(Chord::parse(chord->canonical()), chord);
    }
}

TEST(Chord, RefusesWhatIsNotOneKeyWithModifiers) {
    // Refused are an empty part, as in "ctrl++r", a text without a key, a second key even if it
    // repeats the first, as in "r+r", and a name or key outside the grammar. A repeated modifier
    // is fine, a repeated key is not.
    const char* invalid[] = {
        "",          "+",        "ctrl+",      "+r",         "ctrl++r",   "ctrl+ +r", "ctrl+shift",
        "ctrl+r+s",  "r+r",      "ctrl+space", "ctrl+f1",    "ctrl+,",    "ctrl+escape",
        "ctrl+rr",   "hyper+r",  "ctrl+R+r",   "ctrl+[+]",   "ctrl+é",    "ctrl+shift+bracket",
    };
    for (const char* text : invalid) {
        EXPECT_FALSE(Chord::parse(text)) << '"' << text << '"';
    }
}

TEST(Shortcuts, DefaultsParseAndDisplayDefaultsStayAsWritten) {
    Shortcuts s;
    // Indexed by the slot's numeric value, so the order here must follow the Slot values.
    const char* labels[] = {"Ctrl+Shift+R", "Ctrl+Shift+S", "Ctrl+Shift+P", "Super+Shift+[", "Super+Shift+]"};
    for (Slot slot : kSlots) {
        SCOPED_TRACE(slot_key(slot));
        EXPECT_EQ(s.chord(slot).label(), labels[size_t(slot)]);
        // Compares the stored text, not the parsed chord, so a default rewritten to canonical form
        // would fail.
        EXPECT_EQ(s.text(slot), default_text(slot));
    }
    EXPECT_EQ(s.display_prev, "super+shift+bracketleft");  // not rewritten to canonical form
}

TEST(Shortcuts, AnInvalidTextActsAsTheDefaultButIsKept) {
    Shortcuts s;
    s.record = "nonsense";
    // Parsing happens when the chord is asked for. The bad text gives the default chord and stays
    // in the field, so asking does not overwrite the settings.
    EXPECT_EQ(s.chord(Slot::record).canonical(), "ctrl+shift+r");
    EXPECT_EQ(s.record, "nonsense");
    // The fallback takes part in clash detection too.
    EXPECT_TRUE(s.clash(Slot::stop, *Chord::parse("ctrl+shift+r")));
}

TEST(Shortcuts, SetStoresTheCanonicalForm) {
    Shortcuts s;
    // Alias, capital letter and blanks disappear on storing: "Cmd + ]" becomes
    // "super+bracketright".
    s.set(Slot::display_next, *Chord::parse("Cmd + ]"));
    EXPECT_EQ(s.display_next, "super+bracketright");
    // Setting one slot leaves the others as written, even where their text is not canonical.
    EXPECT_EQ(s.display_prev, "super+shift+bracketleft");
}

TEST(Shortcuts, ClashComparesOtherSlotsInCanonicalForm) {
    struct Case {
        Slot slot;
        const char* chord;
        bool clash;
    };
    // Chords are compared after parsing, so "shift+super+[" meets display_prev's
    // "super+shift+bracketleft". The slot being set is left out, otherwise storing its present
    // chord again would count as a clash.
    const Case cases[] = {
        {Slot::record, "ctrl+shift+s", true},             // held by stop
        {Slot::stop, "ctrl+shift+s", false},              // the slot itself is not compared
        {Slot::record, "shift+super+[", true},            // display_prev's default, written otherwise
        {Slot::display_prev, "super+shift+[", false},
        {Slot::pause, "ctrl+alt+p", false},
        {Slot::display_next, "ctrl+shift+r", true},
    };
    Shortcuts s;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", slot_key(c.slot), c.chord));
        EXPECT_EQ(s.clash(c.slot, *Chord::parse(c.chord)), c.clash);
    }
}

TEST(Capture, ChordFromPress) {
    struct Case {
        const char* what;
        Modifiers mods;
        Key key;
        std::optional<std::string> canonical;
    };
    // At least one modifier is needed, and shift alone will do. An upper-case code is folded to
    // lower case without adding shift: 'R' with ctrl gives ctrl+r. Keys outside the grammar are
    // refused whatever the modifiers.
    const Case cases[] = {
        {"letter with control and shift", {.ctrl = true, .shift = true}, Key::character('r'), "ctrl+shift+r"},
        {"upper-case letter code", {.ctrl = true}, Key::character('R'), "ctrl+r"},
        {"shift alone is enough", {.shift = true}, Key::character('5'), "shift+5"},
        {"left bracket with command", {.super = true}, Key::character('['), "super+bracketleft"},
        {"right bracket with option", {.alt = true}, Key::character(']'), "alt+bracketright"},
        {"all four", {true, true, true, true}, Key::character('0'), "ctrl+alt+shift+super+0"},
        {"no modifier", {}, Key::character('r'), std::nullopt},
        {"space with modifiers", {.ctrl = true}, Key::character(' '), std::nullopt},
        {"comma with modifiers", {.ctrl = true}, Key::character(','), std::nullopt},
        {"another key", {.ctrl = true}, Key::other(), std::nullopt},
        {"escape", {.ctrl = true}, Key::escape(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto chord = chord_from_press(c.mods, c.key);
        // Turns the chord into an optional text, so that a refused press and an accepted one can
        // be compared with the same expectation.
        EXPECT_EQ(chord ? std::optional(chord->canonical()) : std::nullopt, c.canonical);
    }
}

TEST(Capture, StepOverAFramesKeyPresses) {
    const KeyEvent ctrl_shift_s{Key::character('s'), {.ctrl = true, .shift = true}};
    const KeyEvent ctrl_alt_x{Key::character('x'), {.ctrl = true, .alt = true}};
    const KeyEvent bare_x{Key::character('x'), {}};
    const KeyEvent ctrl_space{Key::other(), {.ctrl = true}};
    const KeyEvent escape{Key::escape(), {}};
    // The same usable chord as above except for the repeat flag, so only the flag can explain why
    // it is ignored.
    KeyEvent repeated = ctrl_alt_x;
    repeated.repeat = true;

    struct Case {
        const char* what;
        Slot slot;
        bool take_running;
        std::vector<KeyEvent> events;
        CaptureOutcome outcome;
        std::string stored;  // the slot's text afterwards
    };
    // A running take or an escape anywhere in the frame ends the capture before a chord is stored,
    // even one pressed earlier. Otherwise unusable presses and repeats are passed over and the
    // first usable chord decides: bare_x is skipped, ctrl_alt_x is stored and ctrl_shift_s is not
    // reached. A clash leaves the slot's text alone.
    const Case cases[] = {
        {"nothing pressed", Slot::record, false, {}, CaptureOutcome::waiting, "ctrl+shift+r"},
        {"unusable presses keep waiting", Slot::record, false, {bare_x, ctrl_space}, CaptureOutcome::waiting,
         "ctrl+shift+r"},
        {"a repeat is no press", Slot::record, false, {repeated}, CaptureOutcome::waiting, "ctrl+shift+r"},
        {"the first usable press is stored", Slot::record, false, {bare_x, ctrl_alt_x, ctrl_shift_s},
         CaptureOutcome::stored, "ctrl+alt+x"},
        {"another slot's chord clashes", Slot::record, false, {ctrl_shift_s}, CaptureOutcome::clash,
         "ctrl+shift+r"},
        {"the slot's own chord is stored", Slot::stop, false, {ctrl_shift_s}, CaptureOutcome::stored,
         "ctrl+shift+s"},
        {"escape ends it", Slot::record, false, {escape}, CaptureOutcome::ended, "ctrl+shift+r"},
        {"escape wins over an earlier chord", Slot::record, false, {ctrl_alt_x, escape}, CaptureOutcome::ended,
         "ctrl+shift+r"},
        {"a running take ends it", Slot::record, true, {ctrl_alt_x}, CaptureOutcome::ended, "ctrl+shift+r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Shortcuts s;
        EXPECT_EQ(capture_step(s, c.slot, c.take_running, c.events), c.outcome);
        EXPECT_EQ(s.text(c.slot), c.stored);
        Shortcuts others = s;
        // Puts the captured slot back to its default so that any remaining difference comes from
        // another slot. This works for record and stop, whose defaults are already canonical. A
        // display slot would come back as "shift+super+bracketleft", not as its default is
        // written.
        others.set(c.slot, default_chord(c.slot));
        EXPECT_EQ(others, Shortcuts{});  // no other slot changed
    }
}

}  // namespace
}  // namespace virodada::hotkeys
