#pragma once
// The frame queue between the pipe reader and the supervisor. It holds a
// bounded span of media: video is dropped a whole group of pictures at a
// time, audio frame by frame, configuration frames are always kept.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/sys/sys.hpp"
#include "libs/virodada-publisher/status.hpp"
#include "libs/virodada-stream-pipe/frame.hpp"

namespace virodada_publisher::queue {

using virodada_stream_pipe::Frame;

inline constexpr uint64_t kMaxBytes = 8 * 1024 * 1024;

struct InputEnd {
    enum class Kind { EndFrame, EndOfInput, Failed };
    Kind kind;
    std::string text;  // Failed
    bool clean() const { return kind != Kind::Failed; }
};

enum class PushResult { Queued, VideoDropped, AudioDropped, Ignored };

struct PopResult {
    enum class Kind { Frame, Empty, Finished };
    Kind kind;
    Frame frame;
    InputEnd end{InputEnd::Kind::EndOfInput, {}};
};

class FrameQueue {
public:
    FrameQueue(std::shared_ptr<status::Counters> counters, std::chrono::nanoseconds max_age,
               uint64_t max_bytes = kMaxBytes);

    PushResult push(Frame frame);
    // A zero timeout never waits; a wait is not repeated after a wake.
    PopResult pop(std::chrono::nanoseconds timeout);
    // As pop, but the wait also ends when `fd` is ready for the poll(2)
    // `events`, so one thread can sleep on both the queue and a socket.
    // A timeout of clock::kForever has no end but those events.
    PopResult pop_or_ready(int fd, short events, std::chrono::nanoseconds timeout);
    // The first recorded end wins.
    void finish(InputEnd end);
    std::optional<InputEnd> ended() const;
    uint64_t held_bytes() const;

private:
    PopResult take_locked();
    void wake_locked();

    std::shared_ptr<status::Counters> counters_;
    const std::chrono::nanoseconds max_age_;
    const uint64_t max_bytes_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<Frame> items_;
    std::optional<InputEnd> end_;
    uint64_t held_bytes_ = 0;
    bool dropping_video_ = false;
    // Readable while a push or the end came to a consumer asleep in
    // pop_or_ready; only then is it written, so a busy consumer costs nothing.
    virodada::sys::Fd wake_;
    bool sleeping_ = false;
    bool woken_ = false;
};

}  // namespace virodada_publisher::queue
