/*
 * Converts chords between text and value. Parsing cuts the text at each plus sign and sorts the
 * pieces into flags and one key; the output forms are joined again from those flags and that key.
 * Brackets are stored as words and become characters only on the way out, so different spellings
 * of one chord end up equal: "Super + Shift+[" and "shift+super+bracketleft" parse to the same
 * value and share one canonical text.
 */
#include "hotkeys/chord.hpp"

#include <cctype>
#include <utility>

namespace virodada::hotkeys {

std::string_view slot_key(Slot s) {
    switch (s) {
    case Slot::record: return "record";
    case Slot::stop: return "stop";
    case Slot::pause: return "pause";
    case Slot::display_prev: return "display_prev";
    case Slot::display_next: return "display_next";
    }
    // Reached only by a value outside the enum, since the switch covers every slot.
    return "?";
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trimmed_lower(std::string_view piece) {
    while (!piece.empty() && is_space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_space(piece.back())) piece.remove_suffix(1);
    std::string out(piece);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

// The key a piece names, or none when the piece is no key we accept.
std::optional<std::string> key_word(const std::string& p) {
    if (p == "bracketleft" || p == "openbracket" || p == "[") return "bracketleft";
    if (p == "bracketright" || p == "closebracket" || p == "]") return "bracketright";
    // Upper-case letters need no test here because the piece has already been through
    // trimmed_lower.
    if (p.size() == 1 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= '0' && p[0] <= '9'))) return p;
    return std::nullopt;
}

// The canonical and system forms: the flags in this order, then the key.
std::string plus_joined(const Chord& c, std::string_view key) {
    // The fixed order makes equal chords give equal text, which the clash check in the shortcuts
    // relies on.
    std::string out;
    const std::pair<bool, std::string_view> words[4] = {
        {c.ctrl, "ctrl"}, {c.alt, "alt"}, {c.shift, "shift"}, {c.super, "super"}};
    for (const auto& [on, word] : words) {
        if (!on) continue;
        out += word;
        out += '+';
    }
    out += key;
    return out;
}

// For a key that is no bracket the result is a view into the argument, so it must not outlive that
// string.
std::string_view bracket_char(const std::string& key) {
    if (key == "bracketleft") return "[";
    if (key == "bracketright") return "]";
    return key;
}

}  // namespace

std::optional<Chord> Chord::parse(std::string_view text) {
    Chord c;
    bool have_key = false;
    size_t start = 0;
    while (true) {
        size_t plus = text.find('+', start);
        std::string p = trimmed_lower(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
        // An empty piece rejects the whole text: "", "ctrl++r" and "ctrl+" all end here. For the
        // last one, start equals the text's length, which substr still accepts and answers with an
        // empty view.
        if (p.empty()) return std::nullopt;
        if (p == "ctrl" || p == "control") {
            c.ctrl = true;
        } else if (p == "alt" || p == "opt" || p == "option") {
            c.alt = true;
        } else if (p == "shift") {
            c.shift = true;
        } else if (p == "cmd" || p == "command" || p == "super" || p == "meta" || p == "logo") {
            c.super = true;
        } else {
            auto key = key_word(p);
            // An unknown word or a second key rejects the text, while a repeated modifier such as
            // "ctrl+ctrl+r" merely sets its flag again. A key alone passes, so callers check for a
            // modifier themselves.
            if (!key || have_key) return std::nullopt;
            c.key = std::move(*key);
            have_key = true;
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    if (!have_key) return std::nullopt;
    return c;
}

std::string Chord::canonical() const { return plus_joined(*this, key); }

std::string Chord::label() const {
    // Super comes first here, unlike in the canonical form, so this text is for display and not
    // for comparing.
    std::string out;
    // The key names this desktop prints on its keys and in its menus.
    const std::pair<bool, std::string_view> words[4] = {{super, "Super"}, {ctrl, "Ctrl"}, {alt, "Alt"}, {shift, "Shift"}};
    for (const auto& [on, word] : words) {
        if (!on) continue;
        out += word;
        out += '+';
    }
    std::string shown(bracket_char(key));
    // toupper is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    for (char& ch : shown) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    out += shown;
    return out;
}

std::string Chord::hotkey_string() const {
    return plus_joined(*this, bracket_char(key));
}

}  // namespace virodada::hotkeys
