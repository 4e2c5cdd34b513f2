/*
 * Classifies and cuts UTF-8 text one character at a time, treating malformed input as suspect
 * instead of skipping it.
 */
#include "libs/virodada-publisher/text.hpp"

#include "base/utf8.hpp"

namespace virodada_publisher::text {

bool is_space_or_control(char32_t c) {
    return c <= 0x20 || (c >= 0x7f && c <= 0x9f) || virodada::utf8::is_white_space(c);
}

size_t char_length(std::string_view s) {
    if (s.empty()) return 0;
    auto d = virodada::utf8::decode_at(s, 0);
    return d ? d->length : 1;
}

char32_t first_char(std::string_view s) {
    auto d = virodada::utf8::decode_at(s, 0);
    return d ? d->code_point : 0xfffd;
}

bool has_space_or_control(std::string_view utf8) {
    auto cps = virodada::decode_utf8(utf8);
    // Text that does not decode counts as containing a forbidden character.
    if (!cps) return true;
    for (char32_t c : *cps) {
        if (is_space_or_control(c)) return true;
    }
    return false;
}

std::string_view prefix_on_boundary(std::string_view s, size_t max) {
    if (s.size() <= max) return s;
    // Here max < s.size(), so s[n] is readable. With "aé" and max 2, s[2] is a continuation byte,
    // so n drops to 1.
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
    return s.substr(0, n);
}

}  // namespace virodada_publisher::text
