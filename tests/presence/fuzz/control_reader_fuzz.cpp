// Serve's reader of host control on arbitrary bytes, read in small uneven
// pieces: it must end cleanly or with an error, never read out of bounds,
// hand out a payload larger than allowed or one that differs from its
// announced size. Both line decoders get the same bytes as one line.
#include <cmath>
#include <cstring>
#include <string_view>

#include "src/presence/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace virodada::presence;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)decode_host_to_remote(text);
    (void)decode_serve_to_host(text);

    size_t pos = 0;
    ControlReader in(
        [&](char* buf, size_t len) -> long {
            size_t n = std::min({len, size - pos, size_t{1} + pos % 13});
            std::memcpy(buf, data + pos, n);
            pos += n;
            return long(n);
        },
        64);
    for (int i = 0; i < 256; ++i) {
        ControlFrame frame;
        ReadOutcome r = in.next_frame(frame);
        if (r.status == ReadOutcome::Status::End) break;
        if (r.status != ReadOutcome::Status::Frame) continue;
        if (auto* b = std::get_if<host_to_remote::Bubble>(&frame.event)) {
            if (b->bytes > kMaxBubbleBytes || frame.payload.size() != b->bytes) __builtin_trap();
        } else if (!frame.payload.empty()) {
            __builtin_trap();
        }
        // Whatever was read must write back as a line that decodes again
        // (a number too large for 32 bits becomes infinite and is written
        // as null, which is refused by design).
        auto* p = std::get_if<host_to_remote::Presence>(&frame.event);
        bool finite = !p || !p->bubble ||
                      (std::isfinite(p->bubble->x) && std::isfinite(p->bubble->y) && std::isfinite(p->bubble->side));
        if (finite && decode_host_to_remote(host_form(frame.event)).status != Decoded<HostToRemote>::Status::Event) {
            __builtin_trap();
        }
    }
    return 0;
}
