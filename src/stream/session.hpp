#pragma once
// One run of the live-stream publisher `virodada-publisher` for one take:
// the key handed over on descriptor 3 of the child through a pipe, the
// frames written by the thread "virodada-stream-writer", the status lines
// read by "virodada-stream-status", and an end in order (`finish`) or at
// once (dropping the session).

#include <atomic>
#include <memory>
#include <thread>

#include "base/error.hpp"
#include "stream/config.hpp"
#include "stream/feed.hpp"

namespace virodada::stream {

class StreamSession {
public:
    // Checks the configuration, starts the publisher and both threads.
    static Result<std::unique_ptr<StreamSession>> start(StreamConfig config);
    // Dropping a session that was not finished kills the publisher at once.
    virtual ~StreamSession() = default;

    // The state the live encoder's feed shares with the session.
    virtual std::shared_ptr<Shared> shared() const = 0;
    // Ends the stream in order: the queued frames, the end of stream, then
    // 2 s for the publisher to exit, SIGTERM and 1 s more, then SIGKILL.
    virtual ExitOutcome finish() = 0;
    // Kills the publisher at once.
    virtual ExitOutcome kill_now() = 0;

    Channel<StreamStatus>::Receiver watch() { return shared()->watch(); }
    StreamStatus status() const { return shared()->status(); }
};

// A thread of the session whose end can be waited for with a deadline.
class SessionThread {
public:
    SessionThread() = default;
    template <class F>
    static Result<SessionThread> spawn(std::string name, F body);
    // Joins the thread when it ends within `limit`, else detaches it.
    void join_or_detach(std::chrono::milliseconds limit);
    // Whether the body has returned (or no thread was started).
    bool done() const { return !done_ || done_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> done_;
    std::thread thread_;
};

}  // namespace virodada::stream
