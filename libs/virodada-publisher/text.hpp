#pragma once
// UTF-8 checks shared by the command line, the key intake and the URL check.

#include <string>
#include <string_view>

namespace virodada_publisher::text {

// Unicode white space, and the C0 and C1 controls and DEL.
bool is_space_or_control(char32_t c);
bool has_space_or_control(std::string_view utf8);
// Bytes of the character that starts `s` (1 for a stray byte), and its code
// point (U+FFFD when it is not valid).
size_t char_length(std::string_view s);
char32_t first_char(std::string_view s);
// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string_view prefix_on_boundary(std::string_view s, size_t max);

}  // namespace virodada_publisher::text
