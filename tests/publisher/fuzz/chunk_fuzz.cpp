// The RTMP chunk parser on arbitrary bytes, with the first byte choosing
// the incoming chunk size.
#include <vector>

#include "libs/virodada-publisher/rtmp/chunk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace virodada_publisher::rtmp::wire;
    if (size < 1) return 0;
    ChunkDecoder dec;
    // Gives 1 to 4336 (1 + 255 * 17), so the size is never zero.
    dec.set_chunk_size(1u + data[0] * 17u);
    std::span<const uint8_t> in(data + 1, size - 1);
    for (;;) {
        Message m;
        size_t used = 0;
        std::string error;
        auto st = dec.next(in, used, m, error);
        // Checked before subspan, which is undefined for an offset past the end.
        if (used > in.size()) __builtin_trap();
        in = in.subspan(used);
        if (st != ChunkDecoder::Status::Message) break;
        if (m.type == 1 && m.payload.size() >= 4) {
            // Type 1 is RTMP's Set Chunk Size: a big-endian number whose top bit is masked off.
            uint32_t s = (uint32_t(m.payload[0]) << 24 | m.payload[1] << 16 | m.payload[2] << 8 | m.payload[3]) & 0x7fffffff;
            // Folds the size into 1 to 65536.
            dec.set_chunk_size(s % 65536 + 1);
        }
    }
    return 0;
}
