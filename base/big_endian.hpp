#pragma once
// Unsigned numbers stored most significant byte first, as MPEG-4 boxes,
// RTMP chunks, the stream pipe's frames and X authority files hold them.
// Standard library only, so the fuzz builds can use it.

#include <cstddef>
#include <cstdint>

namespace virodada {

// The `bytes` bytes at `p` (at most 8) as one number.
template <class Byte>
constexpr uint64_t read_big_endian(const Byte* p, size_t bytes) {
    static_assert(sizeof(Byte) == 1, "bytes, not wider units");
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

}  // namespace virodada
