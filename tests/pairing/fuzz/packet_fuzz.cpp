// The packet reader on arbitrary bytes arriving in small pieces: it must end
// cleanly or with an error, never read out of bounds, and never return a
// body that is empty or above the step's limit.
#include <algorithm>
#include <cstring>

#include "libs/virodada-pairing/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace virodada_pairing;
    if (size < 1) return 0;
    // The first byte picks the limit among the protocol's steps.
    static constexpr size_t kLimits[] = {33, 128, 1024, 2048, 61440};
    size_t limit = kLimits[data[0] % 5];
    size_t pos = 1;
    ReadSome read = [&](uint8_t* buf, size_t len) -> long {
        size_t n = std::min({len, size - pos, size_t{5}});
        std::memcpy(buf, data + pos, n);
        pos += n;
        return static_cast<long>(n);
    };
    for (int i = 0; i < 64; ++i) {
        PacketRead r = read_packet_from(read, limit);
        if (r.status != PacketStatus::Ok) break;
        if (r.body.empty() || r.body.size() > limit) __builtin_trap();
    }
    return 0;
}
