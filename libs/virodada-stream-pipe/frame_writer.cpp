/*
 * Sends one frame as two writes, header first, so concurrent writers to the same descriptor must
 * be serialised by the caller.
 */
#include "libs/virodada-stream-pipe/frame_writer.hpp"

#include "base/sys/sys.hpp"

namespace virodada_stream_pipe {

virodada::Result<void> write_frame(int fd, const Frame& frame) {
    std::array<std::byte, kHeaderSize> header;
    // Validation comes before any byte goes out.
    if (auto e = frame.header(header)) {
        return std::unexpected(virodada::Error::from_errno(EINVAL, e->text()));
    }
    TRY(virodada::sys::write_all(fd, header));
    TRY(virodada::sys::write_all(fd, frame.payload));
    return {};
}

}  // namespace virodada_stream_pipe
