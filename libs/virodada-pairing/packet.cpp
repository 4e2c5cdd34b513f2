/*
 * Reads one length-prefixed packet through a caller-supplied read function and reports the outcome
 * as a status. read_exact repeats short reads until the buffer is full, and its count tells a
 * clean end between packets from one inside a packet.
 */
#include "libs/virodada-pairing/packet.hpp"

#include "base/big_endian.hpp"

namespace virodada_pairing {

namespace {

// Reads exactly `size` bytes; `got` tells how many came before an end.
long read_exact(const ReadSome& read, uint8_t* buf, size_t size, size_t& got) {
    got = 0;
    while (got < size) {
        long n = read(buf + got, size - got);
        if (n < 0) return n;
        if (n == 0) return 0;
        got += static_cast<size_t>(n);
    }
    return static_cast<long>(got);
}

}  // namespace

PacketRead read_packet_from(const ReadSome& read, size_t limit) {
    PacketRead r;
    uint8_t len[2];
    size_t got = 0;
    long n = read_exact(read, len, 2, got);
    if (n < 0) return {PacketStatus::ReadError, static_cast<int>(-n), {}};
    if (got == 0) return {PacketStatus::EndOfStream, 0, {}};
    if (got < 2) return {PacketStatus::Truncated, 0, {}};
    // The bytes 0x01 0x2c give 300. The limit is checked before the resize, so a bad length
    // allocates nothing.
    const auto size = size_t(virodada::read_big_endian(len, 2));
    if (size == 0 || size > limit) return {PacketStatus::InvalidSize, 0, {}};
    r.body.resize(size);
    n = read_exact(read, r.body.data(), size, got);
    if (n < 0) return {PacketStatus::ReadError, static_cast<int>(-n), {}};
    if (got < size) return {PacketStatus::Truncated, 0, {}};
    return r;
}

}  // namespace virodada_pairing
