#pragma once
// Length-prefixed packets: a 16-bit big-endian length N, then N body bytes,
// never empty. This reader depends on the standard library only, so the
// fuzz build compiles it alone; protocol.hpp wraps it for sockets.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace virodada_pairing {

inline constexpr size_t kMaxPacket = 61440;

enum class PacketStatus { Ok, EndOfStream, Truncated, InvalidSize, ReadError };

struct PacketRead {
    PacketStatus status = PacketStatus::Ok;
    int os_code = 0;  // ReadError
    std::vector<uint8_t> body;
};

// One read of at most `size` bytes: the count read, 0 at the end of the
// stream, or -errno. Interrupted reads are the source's to retry.
using ReadSome = std::function<long(uint8_t* buf, size_t size)>;

// Accepts only 1 <= N <= limit; a bad length reads nothing further.
PacketRead read_packet_from(const ReadSome& read, size_t limit);

}  // namespace virodada_pairing
