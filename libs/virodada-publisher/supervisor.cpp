/*
 * Keeps a stream published until the input ends, the ingest refuses it or the time without a
 * connection runs out. run() alternates between connect(), which opens a session on a helper
 * thread, and live(), which passes queued frames through the muxer into that session, with a
 * growing pause after each failure. The queue is read during the pauses too, so configs stay
 * current and missed media is counted. The muxer and counters outlive single sessions, while the
 * timeline and the wait for a keyframe start afresh with each one. Most waits follow the injected
 * clock; the connect thread and the closing phase use real time.
 */
#include "libs/virodada-publisher/supervisor.hpp"

#include <poll.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/thread.hpp"
#include "libs/virodada-publisher/fatal.hpp"

namespace virodada_publisher::supervisor {

using namespace std::chrono_literals;
using rtmp::session::Session;
using rtmp::session::SessionError;
using virodada_stream_pipe::FrameKind;
using RealClock = std::chrono::steady_clock;

namespace {
constexpr auto kConnectDeadline = 10s;
// Two seconds longer than the connect thread's own deadline, so that its more exact error can
// normally arrive before the waiting side gives up.
constexpr auto kConnectWait = 12s;
constexpr auto kPollStep = 50ms;
constexpr auto kStall = 10s;
// With this much unsent, no further frames are taken from the queue.
constexpr size_t kMaxUnsent = 256 * 1024;
constexpr auto kDrain = 1500ms;
constexpr auto kMinClose = 100ms;
constexpr auto kStableSession = 30s;
constexpr std::chrono::seconds kBackoff[] = {1s, 2s, 4s, 8s, 16s, 30s};

// Shared by the connect thread and the waiting side, and kept alive by whichever leaves last. The
// mutex guards all three fields below it.
struct ConnectSlot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<rtmp::session::SResult<Session>> result;
    bool done = false;
    bool abandoned = false;
};

// Blocks until the socket is ready for `events` or `wait` (real time) ends.
void wait_socket(int fd, short events, std::chrono::nanoseconds wait) {
    // The result of the poll is ignored. Time running out, a signal and a ready socket all just
    // return, so callers must check their conditions again.
    pollfd p{fd, events, 0};
    timespec ts{};
    (void)::ppoll(&p, 1, clock::ppoll_timeout(wait, ts), nullptr);
}

template <class D>
long long whole_seconds(D d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}
}  // namespace

int exit_status(RunOutcome o) {
    switch (o) {
        case RunOutcome::Ended: return 0;
        case RunOutcome::InputFailed: return 2;
        case RunOutcome::IngestRejected: return 3;
        case RunOutcome::GaveUp: return 1;
    }
    return 1;
}

// The index stops at the table's last entry: attempts 0 to 5 wait 1, 2, 4, 8, 16 and 30 s, and
// later ones stay at 30 s. A change to the table's length needs a matching limit here.
std::chrono::seconds backoff_delay(unsigned attempt) { return kBackoff[std::min(attempt, 5u)]; }

// The kind tells which field holds something: session for Live, error for Failed, finished for
// Finished.
struct Supervisor::Attempt {
    enum class Kind { Live, Failed, Finished };
    Kind kind;
    std::optional<Session> session;
    std::optional<SessionError> error;
    RunResult finished{RunOutcome::Ended, std::nullopt};
};

struct Supervisor::LiveEnd {
    bool finished = false;
    RunResult result{RunOutcome::Ended, std::nullopt};
    std::string error;  // the loss, when not finished
};

Supervisor::Supervisor(rtmp::session::Target target, secret::StreamKey key,
                       std::optional<std::chrono::seconds> give_up_after, std::shared_ptr<queue::FrameQueue> q,
                       std::shared_ptr<status::Counters> counters, status::Notifier notifier,
                       std::shared_ptr<clock::Clock> clock)
    : target_(std::move(target)),
      key_(std::move(key)),
      give_up_after_(give_up_after),
      queue_(std::move(q)),
      counters_(std::move(counters)),
      notifier_(std::move(notifier)),
      clock_(std::move(clock)) {}

// Starts one attempt on a detached thread and waits in 50 ms steps, so that the end of input and
// the injected clock are noticed while the connection is still being set up.
Supervisor::Attempt Supervisor::connect() {
    auto slot = std::make_shared<ConnectSlot>();
    // The connect thread works on real time; the wait for it on ours.
    auto deadline = RealClock::now() + kConnectDeadline;
    auto give_up = clock_->now() + kConnectWait;
    try {
        // Everything is captured by value, since the thread may still be running after the
        // supervisor has gone.
        std::thread t = virodada::spawn_named("connect", [slot, target = target_, key = key_, deadline] {
            try {
                // Runs without the lock, so the waiting side can go on checking and can abandon
                // the attempt meanwhile.
                auto r = Session::establish(target, key.str(), deadline);
                std::lock_guard lock(slot->m);
                slot->done = true;
                // Nobody waits any more: the session closes without a goodbye.
                if (!slot->abandoned) slot->result.emplace(std::move(r));
                slot->cv.notify_all();
            } catch (...) {
                fatal("connect thread");
            }
        });
        t.detach();
    } catch (...) {
        fatal("spawn connect thread");
    }
    // Setting the flag under the lock leaves two cases: the thread sees it and drops its session,
    // or the result is already stored and goes away with the slot.
    auto abandon = [&] {
        std::lock_guard lock(slot->m);
        slot->abandoned = true;
    };
    for (;;) {
        {
            std::unique_lock lock(slot->m);
            slot->cv.wait_for(lock, kPollStep, [&] { return slot->done; });
            if (slot->done) {
                if (!slot->result) {
                    return Attempt{Attempt::Kind::Failed, std::nullopt,
                                   SessionError::fail(virodada::Error("connect thread ended without a result"))};
                }
                auto r = std::move(*slot->result);
                slot->result.reset();
                if (r) return Attempt{Attempt::Kind::Live, std::move(*r), std::nullopt};
                return Attempt{Attempt::Kind::Failed, std::nullopt, std::move(r.error())};
            }
        }
        // Input that ends before a connection exists ends the whole run, cleanly or as a failure,
        // without waiting for the attempt.
        if (auto end = queue_->ended()) {
            abandon();
            Attempt a{Attempt::Kind::Finished};
            a.finished = end->clean() ? RunResult{RunOutcome::Ended, std::nullopt}
                                      : RunResult{RunOutcome::InputFailed, end->text};
            return a;
        }
        if (clock_->now() >= give_up) {
            abandon();
            return Attempt{Attempt::Kind::Failed, std::nullopt,
                           SessionError::fail(virodada::Error(
                               fmt::format("connecting to {} timed out", target_.url.display())))};
        }
    }
}

// Stops at the first tag that fails and returns its error; nothing returned means that all tags
// were accepted.
std::optional<std::string> Supervisor::send_tags(Session& s, const flv::Tags& tags) {
    for (const auto& t : tags) {
        if (auto r = s.send_tag(t); !r) return fmt::format("{:#}", r.error());
    }
    return std::nullopt;
}

// Returns a text only when sending failed and the session is lost. Refused configs and dropped
// frames are reported through notices and counters, and the session goes on.
std::optional<std::string> Supervisor::handle_frame(Session& s, queue::Frame f) {
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(f.payload.data()), f.payload.size());
    switch (f.kind) {
        case FrameKind::VideoConfig:
            if (auto r = muxer_.set_video_config(bytes); !r) notifier_.notice("ignored video config: " + r.error().text());
            return std::nullopt;
        case FrameKind::AudioConfig:
            if (auto r = muxer_.set_audio_config(bytes); !r) notifier_.notice("ignored audio config: " + r.error().text());
            return std::nullopt;
        case FrameKind::VideoAccessUnit: {
            bool key = f.keyframe();
            if (awaiting_keyframe_) {
                // Video can't be decoded from the middle of a group of pictures, nor without its
                // config, so frames are dropped and counted until a keyframe arrives with a config
                // known.
                if (!key || !muxer_.has_video_config()) {
                    counters_->dropped.fetch_add(1);
                    return std::nullopt;
                }
                // False after a muxer refusal in mid-session: the opening tags have gone out
                // already and are not sent twice. If start() fails, the flag stays set and the
                // next keyframe tries again.
                if (!muxer_.started()) {
                    auto opening = muxer_.start(f.pts);
                    if (!opening) {
                        counters_->dropped.fetch_add(1);
                        return std::nullopt;
                    }
                    if (auto e = send_tags(s, *opening)) return e;
                }
                awaiting_keyframe_ = false;
            }
            auto tags = muxer_.push_video(f.pts, key, bytes);
            if (!tags) {
                counters_->dropped.fetch_add(1);
                // Later frames may refer to the refused one, so sending resumes only at a
                // keyframe.
                awaiting_keyframe_ = true;
                return std::nullopt;
            }
            if (auto e = send_tags(s, *tags)) return e;
            counters_->video_sent.fetch_add(1);
            return std::nullopt;
        }
        case FrameKind::AudioFrame: {
            // Audio doesn't wait for a keyframe here; the muxer decides whether it can take the
            // frame.
            auto tags = muxer_.push_audio(f.pts, bytes);
            if (!tags) {
                counters_->dropped_audio.fetch_add(1);
                return std::nullopt;
            }
            if (auto e = send_tags(s, *tags)) return e;
            counters_->audio_sent.fetch_add(1);
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

// Owns the session until it returns. Each round first moves socket data, then checks for a stall,
// then waits for a frame or for the socket.
Supervisor::LiveEnd Supervisor::live(Session s) {
    auto ct = s.connect_time();
    // The time measured at connect serves as the round-trip figure for the whole session; it goes
    // back to -1 when the session ends.
    counters_->rtt_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(ct).count());
    notifier_.state(status::State::Live);
    muxer_.reset_timeline();
    awaiting_keyframe_ = true;
    auto last_progress = clock_->now();
    auto lose = [&](std::string error) {
        s.close();
        counters_->rtt_ms.store(-1);
        LiveEnd e;
        e.error = std::move(error);
        return e;
    };
    for (;;) {
        auto n = s.pump();
        if (!n) return lose(n.error().text());
        auto now = clock_->now();
        if (*n > 0) {
            last_progress = now;
            counters_->bytes_sent.fetch_add(*n);
        }
        // The stall time runs only while output is waiting. With nothing pending it is reset each
        // round, so a quiet input can't look like a dead ingest; output stuck since second 0 ends
        // the session at second 10.
        bool pending = s.output_pending();
        if (pending) {
            if (now - last_progress >= kStall) return lose("ingest accepted no data for 10 s");
        } else {
            last_progress = now;
        }
        // Sleep until there is something to do: the socket takes more or
        // brings something in, a frame comes, or a stall falls due. Nothing
        // else here needs a tick, so an idle stream costs no wake-ups.
        short events = static_cast<short>(POLLIN | (pending ? POLLOUT : 0));
        auto wait = clock_->idle_wait(pending ? last_progress + kStall : clock::kNoDeadline);
        // Waits on the socket alone, leaving frames in the queue until the ingest has taken some
        // of the data.
        if (s.unsent() >= kMaxUnsent) {
            wait_socket(s.socket(), events, wait);
            continue;
        }
        auto r = queue_->pop_or_ready(s.socket(), events, wait);
        // No frame came, but the socket may be ready or a stall due, and the top of the loop
        // handles both.
        if (r.kind == queue::PopResult::Kind::Empty) continue;
        if (r.kind == queue::PopResult::Kind::Frame) {
            if (auto e = handle_frame(s, std::move(r.frame))) return lose(*e);
            bool lost = false;
            std::string why;
            // Takes the frames that are already queued without waiting, up to the unsent limit, so
            // that the next pump can send them together.
            while (s.unsent() < kMaxUnsent) {
                auto more = queue_->pop(std::chrono::nanoseconds(0));
                if (more.kind != queue::PopResult::Kind::Frame) {
                    // The end of input was met while emptying the queue. Storing it in r lets the
                    // code below handle it; otherwise r still holds the first frame's kind and the
                    // loop goes on.
                    if (more.kind == queue::PopResult::Kind::Finished) r = std::move(more);
                    break;
                }
                if (auto e = handle_frame(s, std::move(more.frame))) {
                    lost = true;
                    why = *e;
                    break;
                }
            }
            if (lost) return lose(why);
            if (r.kind != queue::PopResult::Kind::Finished) continue;
        }
        // End of input: every frame read before it has been handled.
        LiveEnd e;
        e.finished = true;
        // After a failed input the session is closed at once, without draining or the closing
        // handshake.
        if (!r.end.clean()) {
            s.close();
            counters_->rtt_ms.store(-1);
            e.result = {RunOutcome::InputFailed, r.end.text};
            return e;
        }
        // The closing handshake runs on real time, like the connect thread.
        auto drain_until = RealClock::now() + kDrain;
        // Gives remaining output up to 1.5 s to leave. A pump error only ends the draining;
        // finish() is still called and reports what went wrong.
        while (s.output_pending() && RealClock::now() < drain_until) {
            auto w = s.pump();
            if (!w) break;
            counters_->bytes_sent.fetch_add(*w);
            if (s.output_pending()) wait_socket(s.socket(), POLLOUT, drain_until - RealClock::now());
        }
        // Leaves the handshake the rest of the drain time but at least 100 ms. If draining took
        // 200 ms, about 1300 ms remain; if it used up all 1500 ms, the minimum applies.
        auto closed = s.finish(key_.str(), std::max(drain_until, RealClock::now() + kMinClose));
        // A failed goodbye is only a notice, because the input itself ended cleanly and the
        // outcome stays Ended.
        if (!closed) notifier_.notice(fmt::format("stream closed before all data was sent: {:#}", closed.error()));
        counters_->rtt_ms.store(-1);
        e.result = {RunOutcome::Ended, std::nullopt};
        return e;
    }
}

RunResult Supervisor::run() {
    unsigned attempt = 0;
    auto no_connection_since = clock_->now();
    bool had_session = false;
    for (;;) {
        std::string error;
        auto a = connect();
        if (a.kind == Attempt::Kind::Finished) return a.finished;
        if (a.kind == Attempt::Kind::Failed) {
            // A rejection is final only before the first session. Once a session has existed, the
            // same answer counts as an ordinary failure and is retried.
            if (a.error->is_rejection() && !had_session) return {RunOutcome::IngestRejected, a.error->rejection};
            error = a.error->text();
        } else {
            auto started = clock_->now();
            had_session = true;
            auto end = live(std::move(*a.session));
            if (end.finished) return end.result;
            // Only a session that lasted 30 s brings the pause back to 1 s. A connection that
            // keeps dropping after a few seconds goes on climbing towards 30 s.
            if (clock_->now() - started >= kStableSession) attempt = 0;
            // The give-up time counts from the end of the last session, however short that was.
            no_connection_since = clock_->now();
            error = end.error;
        }

        notifier_.state(status::State::Reconnecting, error);
        auto elapsed = clock_->now() - no_connection_since;
        // Checked once per failed attempt and not during the pause, so the limit can be overrun.
        // If attempts fail at once, they fall at 0, 1, 3, 7, 15, 31 and 61 s, and a limit of 60 s
        // takes effect at 61.
        if (give_up_after_ && elapsed >= *give_up_after_) {
            return {RunOutcome::GaveUp, fmt::format("no connection for {} s", whole_seconds(elapsed))};
        }
        auto wait_until = clock_->now() + backoff_delay(attempt);
        ++attempt;
        // Keeps emptying the queue during the pause, so that old frames don't pile up for the next
        // session and the end of input is seen promptly.
        while (clock_->now() < wait_until) {
            auto r = queue_->pop(clock_->idle_wait(std::min(wait_until, clock_->now() + kPollStep)));
            switch (r.kind) {
                case queue::PopResult::Kind::Empty:
                    break;
                case queue::PopResult::Kind::Finished:
                    if (r.end.clean()) return {RunOutcome::Ended, std::nullopt};
                    return {RunOutcome::InputFailed, r.end.text};
                case queue::PopResult::Kind::Frame: {
                    auto bytes = std::span(reinterpret_cast<const uint8_t*>(r.frame.payload.data()),
                                           r.frame.payload.size());
                    // Configs go into the muxer even without a session, since the next one needs
                    // the latest. Errors are ignored here; media frames only raise the drop
                    // counters.
                    if (r.frame.kind == FrameKind::VideoConfig) (void)muxer_.set_video_config(bytes);
                    else if (r.frame.kind == FrameKind::AudioConfig) (void)muxer_.set_audio_config(bytes);
                    else if (r.frame.kind == FrameKind::VideoAccessUnit) counters_->dropped.fetch_add(1);
                    else if (r.frame.kind == FrameKind::AudioFrame) counters_->dropped_audio.fetch_add(1);
                    break;
                }
            }
        }
    }
}

}  // namespace virodada_publisher::supervisor
