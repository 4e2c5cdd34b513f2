#pragma once
// The state one live stream shares between its session, the session's
// writer and status threads and the encoder's feed: the input side (the
// lane, the publisher's start handshake, the phase), the status side (the
// current status, its subscribers, why the input closed) and the publisher
// process. No operation holds two of its locks at once.
//
// The native encoder's opaque sink is a `StreamFeed`, whose frames go into
// the lane.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/sys/child.hpp"
#include "stream/config.hpp"
#include "stream/lane.hpp"
#include "stream/status.hpp"

namespace virodada::stream {

using status::ExitOutcome;
using status::StreamState;
using status::StreamStatus;

enum class Handshake : uint8_t { Pending, Matched, Mismatched };
enum class Phase : uint8_t { Open, Closing, Finished };

struct Pipe {
    lane::Lane lane;
    Handshake handshake = Handshake::Pending;
    Phase phase = Phase::Open;
};

struct Board {
    StreamStatus status;
    std::vector<Channel<StreamStatus>::Sender> subscribers;
    std::optional<std::string> close_reason;
    bool first_line_seen = false;
    bool incompatible = false;
};

class Shared {
public:
    // A state without a publisher (the key is empty, no process): the
    // session fills in the rest.
    explicit Shared(lane::Limits limits = {}, StreamKey key = {}) : key(std::move(key)), pipe_{lane::Lane(limits)} {}

    // Stops feeding the publisher: the first call while the input is open
    // prints the reason and makes it the stream's error; later calls only
    // wake the writer.
    void close_input(std::string_view reason);
    // True while the input is open and the publisher's protocol is not
    // another one.
    bool wanted() const;
    void set_phase(Phase p);
    void set_handshake(Handshake h);

    // A subscription whose first message is the current status, then every
    // published change.
    Channel<StreamStatus>::Receiver watch();
    // The current status with the lane's counters.
    StreamStatus status() const;

    // Ends the publisher at once and records its exit.
    ExitOutcome kill_now();
    // Asks a publisher that has not been reaped to end (SIGTERM). Done under
    // the child's lock, so the signal can never reach a recycled pid.
    void terminate();
    // The recorded outcome once the publisher has exited, none while it runs.
    std::optional<ExitOutcome> poll_exit();
    // Records how the publisher ended; the first recorded exit wins.
    ExitOutcome record_exit(const Result<sys::ExitStatus>& waited);

    // For consumers without a publisher: the oldest queued frame, waiting
    // up to `wait` for one.
    std::optional<Frame> next_frame(std::chrono::milliseconds wait);
    size_t queued() const;
    uint64_t dropped() const { return feeder_dropped.load(); }
    uint64_t dropped_audio() const { return feeder_dropped_audio.load(); }
    // Whether the status says the stream no longer carries the take.
    bool stopped() const;
    std::optional<std::string> error() const;

    const StreamKey key;
    pid_t pid = -1;
    std::atomic<uint64_t> feeder_dropped{0}, feeder_dropped_audio{0};
    std::atomic<bool> stop{false};

private:
    friend class StreamFeed;
    friend void write_loop(std::shared_ptr<Shared> shared, sys::Fd input);
    friend void status_loop(std::shared_ptr<Shared> shared, sys::Fd errors);
    friend class SessionStarter;

    // Called with `board_mu_` held.
    StreamStatus snapshot() const;
    void publish();

    mutable std::mutex pipe_mu_;
    std::condition_variable wake_;
    Pipe pipe_;

    mutable std::mutex board_mu_;
    Board board_;

    std::mutex child_mu_;
    sys::Child child_;
};

// The writer thread's body: the lane's frames to the publisher's input,
// then its end. Owns and closes `input`.
void write_loop(std::shared_ptr<Shared> shared, sys::Fd input);
// The status thread's body: the publisher's status lines, then its exit.
// Owns and closes `errors`.
void status_loop(std::shared_ptr<Shared> shared, sys::Fd errors);

// The holder whose address is the native encoder's sink. It must outlive the
// encoder: free it only after `vd_stream_close` has returned.
class StreamFeed {
public:
    // Out of line: a program that makes a feed thereby links the encoder's
    // callbacks, which live beside it.
    explicit StreamFeed(std::shared_ptr<Shared> shared);

    // Into the lane while the input is open and the protocol matches;
    // never blocks beyond the lock.
    void push_frame(Frame frame);
    const std::shared_ptr<Shared>& shared() const { return shared_; }
    void* sink() { return this; }

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace virodada::stream
