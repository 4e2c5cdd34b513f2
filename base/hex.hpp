#pragma once

// Bytes as lower-case hexadecimal, the form every digest and key id of the
// program is written in. Standard library only, so the fuzz builds can use it.

#include <cstdint>
#include <span>
#include <string>

namespace virodada {

inline std::string hex_lower(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

inline std::string hex_lower(const unsigned char* bytes, size_t count) {
    return hex_lower(std::span<const uint8_t>(bytes, count));
}

}  // namespace virodada
