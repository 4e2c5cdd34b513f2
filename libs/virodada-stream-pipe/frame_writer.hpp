#pragma once
// The writing side of the frame pipe, for the application's stream writer.

#include "base/error.hpp"
#include "libs/virodada-stream-pipe/frame.hpp"

namespace virodada_stream_pipe {

// Writes the header and the payload completely. A frame the reader would
// refuse is not written at all: the error carries EINVAL and the frame
// error's text. Write errors (EPIPE when the publisher is gone) come back as
// they are.
virodada::Result<void> write_frame(int fd, const Frame& frame);

}  // namespace virodada_stream_pipe
