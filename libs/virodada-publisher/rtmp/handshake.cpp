/*
 * Performs the client side of the RTMP handshake and returns any chunk stream bytes that arrived
 * with it. run sends the opening block, collects input until the whole answer is there, lets
 * answer build the reply and sends that, all under one deadline.
 */
#include "libs/virodada-publisher/rtmp/handshake.hpp"

#include <chrono>

namespace virodada_publisher::rtmp::handshake {

namespace {
constexpr uint8_t kVersion = 3;
constexpr uint64_t kFallbackSeed = 2654435769ull;
const std::string kNotRtmp = "ingest did not answer with an RTMP handshake";
}  // namespace

std::vector<uint8_t> c0c1_with_seed(uint64_t state) {
    std::vector<uint8_t> out(kC0C1Size, 0);
    out[0] = kVersion;
    // Bytes 1 to 8, the time and zero fields of C1, stay zero; the generated filler starts after
    // them.
    for (size_t i = 9; i < kC0C1Size; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        out[i] = static_cast<uint8_t>(state);
        state ^= state << 17;
    }
    return out;
}

std::vector<uint8_t> c0c1() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    // The seed must not be 0, because the shift and xor steps would then produce only zeros.
    // Setting the lowest bit ensures that.
    uint64_t seed = ns >= 0 ? (static_cast<uint64_t>(ns) | 1) : kFallbackSeed;
    return c0c1_with_seed(seed);
}

std::expected<Answer, std::string> answer(std::span<const uint8_t> received) {
    if (received.empty() || received[0] != kVersion) return std::unexpected(kNotRtmp);
    if (received.size() < kS0S1S2Size) return std::unexpected(std::string("RTMP handshake incomplete"));
    Answer a;
    // C2 echoes S1, the 1536 bytes after the version byte.
    a.c2.assign(received.begin() + 1, received.begin() + 1537);
    a.leftover.assign(received.begin() + kS0S1S2Size, received.end());
    return a;
}

virodada::Result<std::vector<uint8_t>> run(transport::Transport& t, transport::Deadline deadline) {
    auto hello = c0c1();
    TRY(t.write_all_until(hello, deadline));
    std::vector<uint8_t> got;
    uint8_t buf[4096];
    while (got.size() < kS0S1S2Size) {
        size_t n = TRY(t.read_until(buf, deadline));
        got.insert(got.end(), buf, buf + n);
        // Checked after each read, so a peer with another protocol is refused without waiting for
        // all 3073 bytes.
        if (got[0] != kVersion) return virodada::fail(kNotRtmp);
    }
    auto a = answer(got);
    if (!a) return virodada::fail(a.error());
    TRY(t.write_all_until(a->c2, deadline));
    return std::move(a->leftover);
}

}  // namespace virodada_publisher::rtmp::handshake
