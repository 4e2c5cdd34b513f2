#pragma once
// One strict UTF-8 decoder for the whole program. Overlong forms, surrogates,
// values past U+10FFFF and cut-off sequences are all invalid, so every check
// and every replacement agrees on what text is.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace virodada::utf8 {

// One decoded sequence: its code point and how many bytes it took.
struct Decoded {
    char32_t code_point = 0;
    size_t length = 0;
};

// The sequence starting at `at`, or nothing when it is not valid UTF-8.
std::optional<Decoded> decode_at(std::string_view s, size_t at);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

}  // namespace virodada::utf8

namespace virodada {

// The code points of valid UTF-8, or nothing.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Valid sequences pass unchanged; at each byte where no valid sequence
// starts, that one byte becomes U+FFFD and decoding resumes at the next byte.
std::string replace_invalid_utf8(std::string_view s);
// Appends the UTF-8 form of `c`, a Unicode scalar value.
void append_utf8(std::string& out, char32_t c);
// `s` without Unicode white space at either end (an invalid byte is not
// white space).
std::string_view trim_white_space(std::string_view s);
// Each code point of `s` in its simple lower-case form ("ÉTÉ" becomes
// "été"), for comparing texts without regard to case; bytes that are not
// valid UTF-8 pass unchanged.
std::string lower_case(std::string_view s);

}  // namespace virodada
