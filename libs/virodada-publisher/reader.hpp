#pragma once
// The thread "pipe-reader": frames from standard input into the queue.

#include <memory>

#include "libs/virodada-publisher/queue.hpp"
#include "libs/virodada-publisher/status.hpp"
#include "libs/virodada-stream-pipe/frame.hpp"

namespace virodada_publisher::reader {

inline constexpr size_t kReadBuffer = 256 * 1024;

void read_all(virodada_stream_pipe::BufferedReader& in, queue::FrameQueue& q, const status::Notifier& notifier);
// Starts the thread; it is never joined.
void spawn(int fd, std::shared_ptr<queue::FrameQueue> q, status::Notifier notifier);

}  // namespace virodada_publisher::reader
