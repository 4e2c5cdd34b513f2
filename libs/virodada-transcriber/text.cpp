#include "libs/virodada-transcriber/text.hpp"

#include <cstdint>

namespace virodada_transcriber::text {

namespace {

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// Length of the UTF-8 sequence starting at s[i] and its code point; 0 when
// malformed.
size_t decode_at(std::string_view s, size_t i, char32_t* cp) {
    unsigned char c = s[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    char32_t v = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
        unsigned char cc = s[i + k];
        if ((cc >> 6) != 2) return 0;
        v = (v << 6) | (cc & 0x3f);
    }
    *cp = v;
    return len;
}

}  // namespace

std::string_view trim(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp = 0;
        size_t len = decode_at(s, begin, &cp);
        if (len == 0 || !is_space(cp)) break;
        begin += len;
    }
    size_t end = s.size();
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) >> 6) == 2) --start;
        char32_t cp = 0;
        size_t len = decode_at(s, start, &cp);
        if (len == 0 || start + len != end || !is_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace virodada_transcriber::text
