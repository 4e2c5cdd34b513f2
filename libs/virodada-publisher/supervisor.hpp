#pragma once
// Runs the stream on the main thread: connection attempts on short-lived
// "connect" threads, the live pump from the queue through the muxer into the
// session, reconnection with backoff, giving up, and the run's outcome.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "libs/virodada-publisher/clock.hpp"
#include "libs/virodada-publisher/flv.hpp"
#include "libs/virodada-publisher/queue.hpp"
#include "libs/virodada-publisher/rtmp/session.hpp"
#include "libs/virodada-publisher/secret.hpp"
#include "libs/virodada-publisher/status.hpp"

namespace virodada_publisher::supervisor {

enum class RunOutcome { Ended, InputFailed, IngestRejected, GaveUp };
int exit_status(RunOutcome o);

struct RunResult {
    RunOutcome outcome;
    std::optional<std::string> error;
};

// Seconds to wait before the attempt after `attempt` consecutive failures.
std::chrono::seconds backoff_delay(unsigned attempt);

class Supervisor {
public:
    Supervisor(rtmp::session::Target target, secret::StreamKey key,
               std::optional<std::chrono::seconds> give_up_after, std::shared_ptr<queue::FrameQueue> q,
               std::shared_ptr<status::Counters> counters, status::Notifier notifier,
               std::shared_ptr<clock::Clock> clock = clock::steady());

    RunResult run();

private:
    struct Attempt;
    struct LiveEnd;
    Attempt connect();
    LiveEnd live(rtmp::session::Session session);
    // Handles one frame of a live session; an error text loses the session.
    std::optional<std::string> handle_frame(rtmp::session::Session& s, queue::Frame f);
    std::optional<std::string> send_tags(rtmp::session::Session& s, const flv::Tags& tags);

    rtmp::session::Target target_;
    secret::StreamKey key_;
    std::optional<std::chrono::seconds> give_up_after_;
    std::shared_ptr<queue::FrameQueue> queue_;
    std::shared_ptr<status::Counters> counters_;
    status::Notifier notifier_;
    std::shared_ptr<clock::Clock> clock_;
    flv::Muxer muxer_;
    bool awaiting_keyframe_ = true;
};

}  // namespace virodada_publisher::supervisor
