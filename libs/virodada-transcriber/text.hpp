#pragma once
// Trimming of recognised text at Unicode white space.

#include <string_view>

namespace virodada_transcriber::text {

// The text without Unicode white space at either end; malformed UTF-8 is
// kept as it is.
std::string_view trim(std::string_view s);

}  // namespace virodada_transcriber::text
