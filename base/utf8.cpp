/*
 * Decodes, checks, repairs and transforms UTF-8, with decode_at() as the one judge of validity.
 * The other functions walk the string by the length it returns and differ in what they do on
 * failure: decode_utf8() and is_valid_utf8() give up, replace_invalid_utf8() and lower_case() step
 * over a single byte, and trim_white_space() stops cutting.
 */
#include "base/utf8.hpp"

#include <locale.h>
#include <wctype.h>

namespace virodada::utf8 {

std::optional<Decoded> decode_at(std::string_view s, size_t at) {
    if (at >= s.size()) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(s[at]);
    // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. Continuation bytes
    // (0x80 to 0xBF) and 0xF8 upward match no pattern and give 0.
    const size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    // The subtraction cannot wrap, since at < s.size() holds here; the check keeps the loop below
    // inside the string.
    if (len == 0 || s.size() - at < len) return std::nullopt;
    // Keeps the lead byte's payload bits; each later byte adds six. For C3 A9, 0x03 becomes (0x03
    // << 6) | 0x29 = 0xE9.
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[at + i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The smallest code point each length may carry; anything below is overlong.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // C0 80 yields 0, below the two-byte minimum of 0x80, and F4 90 80 80 yields 0x110000; both
    // are refused.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return Decoded{cp, len};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace virodada::utf8

namespace virodada {

std::optional<std::vector<char32_t>> decode_utf8(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (size_t at = 0; at < s.size();) {
        auto d = utf8::decode_at(s, at);
        if (!d) return std::nullopt;
        out.push_back(d->code_point);
        at += d->length;
    }
    return out;
}

bool is_valid_utf8(std::string_view s) {
    for (size_t at = 0; at < s.size();) {
        auto d = utf8::decode_at(s, at);
        if (!d) return false;
        at += d->length;
    }
    return true;
}

// Does not check c: a surrogate would come out as three bytes that decode_at() refuses. U+20AC
// gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

std::string replace_invalid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t at = 0; at < s.size();) {
        if (auto d = utf8::decode_at(s, at)) {
            out.append(s.substr(at, d->length));
            at += d->length;
        } else {
            // These bytes are U+FFFD in UTF-8. A cut-off sequence gives one for each of its bytes:
            // E2 82 41 becomes two of them and then "A".
            out.append("\xEF\xBF\xBD");
            ++at;
        }
    }
    return out;
}

std::string lower_case(std::string_view s) {
    // The C library's Unicode tables, through a locale of their own so
    // that the program's locale (the "C" one by default) does not matter.
    static const locale_t unicode = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    std::string out;
    out.reserve(s.size());
    for (size_t at = 0; at < s.size();) {
        auto d = utf8::decode_at(s, at);
        if (!d) {
            out += s[at++];
            continue;
        }
        char32_t c = d->code_point;
        if (c < 0x80) {
            // ASCII needs no locale, so it is still lowered when newlocale() failed; other
            // characters then pass unchanged.
            if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        } else if (unicode) {
            const wint_t lower = ::towlower_l(wint_t(c), unicode);
            // A mapping outside the scalar values would be no character.
            if (lower <= 0x10FFFF && !(lower >= 0xD800 && lower <= 0xDFFF)) c = char32_t(lower);
        }
        append_utf8(out, c);
        // Advances by the source length, as the lower-case form may take a different number of
        // bytes.
        at += d->length;
    }
    return out;
}

std::string_view trim_white_space(std::string_view s) {
    for (;;) {
        auto d = utf8::decode_at(s, 0);
        if (!d || !utf8::is_white_space(d->code_point)) break;
        s.remove_prefix(d->length);
    }
    for (;;) {
        bool cut = false;
        // Finds the last character by trying suffixes of one to four bytes. The decoded length
        // must equal the suffix, or the sequence would end before the string does. For a trailing
        // C2 A0, A0 alone fails and the two bytes together match, so U+00A0 is cut. With an
        // invalid or empty tail nothing matches and the loop ends.
        for (size_t len = 1; len <= 4 && len <= s.size(); ++len) {
            auto d = utf8::decode_at(s, s.size() - len);
            if (d && d->length == len) {
                if (utf8::is_white_space(d->code_point)) {
                    s.remove_suffix(len);
                    cut = true;
                }
                break;
            }
        }
        if (!cut) return s;
    }
}

}  // namespace virodada
