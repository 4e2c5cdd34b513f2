#pragma once
// The native entry points report failures into caller-owned text buffers;
// this writes one, cut to fit and always terminated.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace virodada::media {

inline void write_error_text(char* buf, size_t size, std::string_view text) {
    if (!buf || size == 0) return;
    size_t n = std::min(text.size(), size - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
}

}  // namespace virodada::media
