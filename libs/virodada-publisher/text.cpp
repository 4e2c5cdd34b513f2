#include "libs/virodada-publisher/text.hpp"

namespace virodada_publisher::text {

std::optional<std::vector<char32_t>> decode_utf8(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        int extra;
        char32_t cp;
        char32_t min;
        if (c < 0x80) { cp = c; extra = 0; min = 0; }
        else if ((c & 0xe0) == 0xc0) { cp = c & 0x1f; extra = 1; min = 0x80; }
        else if ((c & 0xf0) == 0xe0) { cp = c & 0x0f; extra = 2; min = 0x800; }
        else if ((c & 0xf8) == 0xf0) { cp = c & 0x07; extra = 3; min = 0x10000; }
        else return std::nullopt;
        if (s.size() - i <= static_cast<size_t>(extra)) return std::nullopt;
        for (int k = 1; k <= extra; ++k) {
            auto d = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
            if ((d & 0xc0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (d & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
        out.push_back(cp);
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

bool valid_utf8(std::string_view s) { return decode_utf8(s).has_value(); }

bool is_white_space(char32_t c) {
    if ((c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85) return true;
    switch (c) {
        case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200a;
    }
}

bool is_space_or_control(char32_t c) {
    return c <= 0x20 || (c >= 0x7f && c <= 0x9f) || is_white_space(c);
}

size_t char_length(std::string_view s) {
    if (s.empty()) return 0;
    auto c = static_cast<unsigned char>(s[0]);
    size_t len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 1;
    if (len > s.size() || !valid_utf8(s.substr(0, len))) return 1;
    return len;
}

char32_t first_char(std::string_view s) {
    auto cps = decode_utf8(s.substr(0, char_length(s)));
    return cps && cps->size() == 1 ? (*cps)[0] : 0xfffd;
}

bool has_space_or_control(std::string_view utf8) {
    auto cps = decode_utf8(utf8);
    if (!cps) return true;
    for (char32_t c : *cps) {
        if (is_space_or_control(c)) return true;
    }
    return false;
}

std::string_view prefix_on_boundary(std::string_view s, size_t max) {
    if (s.size() <= max) return s;
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
    return s.substr(0, n);
}

}  // namespace virodada_publisher::text
