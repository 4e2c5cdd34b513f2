#pragma once
// The live stream's feed as the native encoder sees it: the encoder's opaque
// sink is a `StreamFeed`, whose frames go onto the session's bounded frame
// queue, and whose `Shared` state says whether frames are still wanted and
// ends the input with a message. The publisher and the stream session that
// drain the queue build on this.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace virodada::stream {

// One encoded stream frame. `kind`: 0 parameter sets, 1 video access unit,
// 2 AudioSpecificConfig, 3 AAC frame, 4 end of stream; any other value is an
// unknown kind kept as its raw byte.
struct Frame {
    uint8_t kind = 0;
    bool keyframe = false;
    int64_t time_ns = 0;
    std::vector<uint8_t> payload;
};

inline constexpr size_t kFrameQueueCapacity = 512;

enum class InputState : uint8_t { Open, Closed, PublisherExited };
enum class Handshake : uint8_t { Unknown, Succeeded, Failed };

// The session's shared state, reference-counted.
class Shared {
public:
    explicit Shared(size_t capacity = kFrameQueueCapacity) : capacity_(capacity) {}

    // The first call ends the input: the message is printed and kept as the
    // stream's error text. Later calls do nothing.
    void close_input(std::string_view message);
    // True while the input is open and the publisher's start handshake has
    // not failed.
    bool wanted() const;

    // The stream writer's side: the oldest queued frame, waiting up to `wait`.
    std::optional<Frame> next_frame(std::chrono::milliseconds wait);
    void set_handshake(Handshake h);
    // The input ends without an error (end of stream, publisher gone).
    void end_input(InputState why);

    std::optional<std::string> error() const;
    bool stopped() const;
    uint64_t dropped() const;
    uint64_t dropped_audio() const;
    size_t queued() const;

private:
    friend class StreamFeed;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Frame> frames_;
    size_t capacity_;
    InputState input_ = InputState::Open;
    Handshake handshake_ = Handshake::Unknown;
    bool stopped_ = false;
    std::optional<std::string> error_;
    uint64_t dropped_ = 0, dropped_audio_ = 0;
};

// The holder whose address is the native encoder's sink. It must outlive the
// encoder: free it only after `vd_stream_close` has returned.
class StreamFeed {
public:
    // Out of line: a program that makes a feed thereby links the encoder's
    // callbacks, which live beside it.
    explicit StreamFeed(std::shared_ptr<Shared> shared);

    // Drops the frame when the input is closed or the handshake failed, or
    // when the queue is full (counted); never blocks beyond the lock.
    void push_frame(Frame frame);
    const std::shared_ptr<Shared>& shared() const { return shared_; }
    void* sink() { return this; }

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace virodada::stream
