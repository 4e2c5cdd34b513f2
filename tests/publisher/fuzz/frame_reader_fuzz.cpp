// The frame-pipe reader on arbitrary bytes: it must end cleanly or with an
// error, never read out of bounds or allocate beyond the stated limit.
#include <cstring>
#include <memory>

#include "libs/virodada-stream-pipe/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace virodada_stream_pipe;
    size_t pos = 0;
    BufferedReader in(
        [&](std::byte* buf, size_t len) -> long {
            size_t n = std::min({len, size - pos, size_t{7}});
            std::memcpy(buf, data + pos, n);
            pos += n;
            return static_cast<long>(n);
        },
        16);
    for (int i = 0; i < 64; ++i) {
        ReadResult r = read_frame(in);
        if (r.status != ReadResult::Status::Frame) break;
        if (r.frame.payload.size() > kMaxPayload) __builtin_trap();
        if (r.frame.kind == FrameKind::End && !r.frame.payload.empty()) __builtin_trap();
    }
    return 0;
}
