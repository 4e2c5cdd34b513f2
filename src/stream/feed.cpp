/*
 * Carries a live stream from the encoder's callbacks to the publisher process and its status back.
 * Callbacks push frames into the lane, and `write_loop` sends them on once `status_loop` has
 * accepted the protocol in the first status line. `status_loop` merges later lines into the board
 * and, when they end, polls for the exit. Input state changes under `pipe_mu_` and wakes the
 * writer through `wake_`; status changes under `board_mu_` and reaches subscribers through
 * `publish`. The phase only moves forward, from Open through Closing or straight to Finished.
 */
#include "stream/feed.hpp"

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "base/lines.hpp"
#include "base/utf8.hpp"
#include "libs/virodada-stream-pipe/frame_writer.hpp"
#include "native/stream/stream.hpp"

namespace virodada::stream {

namespace {

using namespace std::chrono_literals;
using S = StreamState::Kind;

void say(const std::string& text) { line("virodada: " + text); }

// The states in which a failed write may still turn the status into Stopped; in others
// `write_loop` leaves it alone.
bool carrying(const StreamState& s) { return s.is(S::Connecting) || s.is(S::Live) || s.is(S::Reconnecting); }

}  // namespace

// ---- input side ----

void Shared::close_input(std::string_view reason) {
    {
        // Testing and changing the phase under one lock lets just one of several callers go on to
        // report its reason. Queued frames stay in the lane, and a matched writer still sends
        // them.
        std::lock_guard g(pipe_mu_);
        if (pipe_.phase != Phase::Open) {
            wake_.notify_all();
            return;
        }
        pipe_.phase = Phase::Closing;
    }
    wake_.notify_all();
    say("stream stopped: " + std::string(reason));
    std::lock_guard g(board_mu_);
    board_.close_reason = std::string(reason);
    board_.status.error = std::string(reason);
    // Ended is final: it holds the outcome that `record_exit` hands out again.
    if (!board_.status.state.is(S::Ended)) board_.status.state = {S::Stopped, {}};
    publish();
}

bool Shared::wanted() const {
    std::lock_guard g(pipe_mu_);
    return pipe_.phase == Phase::Open && pipe_.handshake != Handshake::Mismatched;
}

void Shared::set_phase(Phase p) {
    {
        std::lock_guard g(pipe_mu_);
        // Finished is accepted from any phase and discards the queue. Other phases are accepted
        // only from Open, so a late Closing cannot revive a finished input.
        if (p == Phase::Finished) {
            pipe_.lane.clear();
            pipe_.phase = p;
        } else if (pipe_.phase == Phase::Open) {
            pipe_.phase = p;
        }
    }
    wake_.notify_all();
}

void Shared::set_handshake(Handshake h) {
    {
        std::lock_guard g(pipe_mu_);
        // The first answer sticks; a later call cannot change the stored handshake.
        if (pipe_.handshake == Handshake::Pending) pipe_.handshake = h;
        if (h == Handshake::Mismatched) pipe_.lane.clear();
    }
    wake_.notify_all();
}

std::optional<Frame> Shared::next_frame(std::chrono::milliseconds wait) {
    std::unique_lock g(pipe_mu_);
    // A closed input also ends the wait, so the caller does not sit out the timeout. Frames still
    // queued are returned first; none means a timeout or a closed, empty lane.
    wake_.wait_for(g, wait, [&] { return !pipe_.lane.empty() || pipe_.phase != Phase::Open; });
    return pipe_.lane.take();
}

size_t Shared::queued() const {
    std::lock_guard g(pipe_mu_);
    return pipe_.lane.size();
}

StreamFeed::StreamFeed(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

void StreamFeed::push_frame(Frame frame) {
    Shared& s = *shared_;
    lane::LanePush pushed;
    {
        std::lock_guard g(s.pipe_mu_);
        // Checked under the same lock as the push, so no frame enters the lane after it was closed
        // or cleared.
        if (s.pipe_.phase != Phase::Open || s.pipe_.handshake == Handshake::Mismatched) return;
        pushed = s.pipe_.lane.push(std::move(frame));
        if (pushed == lane::LanePush::VideoDropped) s.feeder_dropped.fetch_add(1);
        if (pushed == lane::LanePush::AudioDropped) s.feeder_dropped_audio.fetch_add(1);
    }
    if (pushed == lane::LanePush::Queued) s.wake_.notify_one();
}

// ---- status side ----

StreamStatus Shared::snapshot() const {
    StreamStatus s = board_.status;
    // The drop counters are atomics outside the board, so `board_mu_` is enough here. A drop alone
    // publishes nothing; subscribers see the new count with the next change.
    s.feeder_dropped = feeder_dropped.load();
    s.feeder_dropped_audio = feeder_dropped_audio.load();
    return s;
}

void Shared::publish() {
    const StreamStatus s = snapshot();
    // A subscriber whose send fails is removed in the same pass.
    std::erase_if(board_.subscribers, [&](const auto& tx) { return !tx.send(s); });
}

Channel<StreamStatus>::Receiver Shared::watch() {
    auto [tx, rx] = Channel<StreamStatus>::make();
    // The first status is sent and the subscriber added under one lock, so no change published in
    // between is missed.
    std::lock_guard g(board_mu_);
    tx.send(snapshot());
    board_.subscribers.push_back(std::move(tx));
    return std::move(rx);
}

StreamStatus Shared::status() const {
    std::lock_guard g(board_mu_);
    return snapshot();
}

bool Shared::stopped() const {
    std::lock_guard g(board_mu_);
    return board_.status.state.is(S::Stopped) || board_.status.state.is(S::Ended);
}

std::optional<std::string> Shared::error() const {
    std::lock_guard g(board_mu_);
    return board_.status.error;
}

// ---- the process ----

ExitOutcome Shared::record_exit(const Result<sys::ExitStatus>& waited) {
    // Closing the input first wakes the writer and any waiting consumer, and drops frames nobody
    // will read.
    set_phase(Phase::Finished);
    std::lock_guard g(board_mu_);
    // `kill_now` and `poll_exit` can both arrive for one exit; the second gets the stored outcome
    // and neither prints nor publishes again.
    if (board_.status.state.is(S::Ended)) return board_.status.state.outcome;
    const ExitOutcome o = status::outcome_of(waited, board_.incompatible);
    board_.status.state = StreamState::ended(o);
    using K = ExitOutcome::Kind;
    if (o.kind == K::BadInput) {
        say("stream publisher refused its input (exit 2): " + board_.status.error.value_or("no detail"));
    } else if (o.kind != K::Ended && o.kind != K::Incompatible) {
        say(o.text());
    }
    publish();
    return o;
}

std::optional<ExitOutcome> Shared::poll_exit() {
    Result<sys::ExitStatus> waited = sys::ExitStatus{};
    {
        std::lock_guard g(child_mu_);
        if (child_.pid() <= 0) {
            std::lock_guard b(board_mu_);
            if (board_.status.state.is(S::Ended)) return board_.status.state.outcome;
            return std::nullopt;
        }
        auto r = child_.try_wait();
        // Only a child still running gives none. An error from `try_wait` is recorded as the exit,
        // so polling ends instead of repeating it.
        if (r && !*r && child_.running()) return std::nullopt;
        if (!r) {
            waited = std::unexpected(std::move(r.error()));
        } else if (*r) {
            waited = **r;
        }
    }
    return record_exit(waited);
}

void Shared::terminate() {
    std::lock_guard g(child_mu_);
    if (!child_.running()) return;
    // Notices a child that has already exited, which is then not signalled. The outcome is not
    // recorded here.
    auto r = child_.try_wait();
    if (r && !*r && child_.running()) (void)child_.signal(SIGTERM);
}

ExitOutcome Shared::kill_now() {
    // Without a process this default status is what gets recorded, so the stream still reaches
    // Ended.
    Result<sys::ExitStatus> waited = sys::ExitStatus{};
    {
        std::lock_guard g(child_mu_);
        if (child_.pid() > 0) {
            auto r = child_.try_wait();
            if (r && *r) {
                waited = **r;
            } else if (r && child_.running()) {
                // The group goes first, to take along processes the publisher started in it; the
                // single process is the fallback. The wait holds `child_mu_`, so `poll_exit`
                // blocks until the child is reaped.
                if (!child_.signal_group(SIGKILL)) (void)child_.signal(SIGKILL);
                auto w = child_.wait();
                if (w) {
                    waited = *w;
                } else {
                    waited = std::unexpected(std::move(w.error()));
                }
            } else if (!r) {
                waited = std::unexpected(std::move(r.error()));
            }
        }
    }
    return record_exit(waited);
}

// ---- the two threads ----

void write_loop(std::shared_ptr<Shared> shared, sys::Fd input) {
    // A publisher that is gone makes the write fail with EPIPE; the signal
    // must never end the program (and its recording) instead.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // Applies to this thread only; the rest of the program keeps its signal handling.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    Shared& s = *shared;
    for (;;) {
        std::optional<Frame> frame;
        bool end = false;
        {
            std::unique_lock g(s.pipe_mu_);
            for (;;) {
                const Pipe& p = s.pipe_;
                // Leaves with neither a frame nor an end: the input is finished, the protocol is
                // another one, or the stream closed before the first status line. While the
                // handshake is pending and the input open, frames just wait in the lane.
                if (p.phase == Phase::Finished || p.handshake == Handshake::Mismatched ||
                    (p.handshake == Handshake::Pending && p.phase == Phase::Closing)) {
                    break;
                }
                // Tested before the end, so closing with two frames queued writes both and then
                // the End frame.
                if (p.handshake == Handshake::Matched && !p.lane.empty()) {
                    frame = s.pipe_.lane.take();
                    break;
                }
                if (p.handshake == Handshake::Matched && p.phase == Phase::Closing) {
                    end = true;
                    break;
                }
                s.wake_.wait(g);
            }
        }
        if (end) {
            virodada_stream_pipe::Frame f;
            f.kind = virodada_stream_pipe::FrameKind::End;
            f.raw_kind = 4;
            {
                std::lock_guard g(s.pipe_mu_);
                // The highest time that entered the lane, not the last one: frames at 40 ms and
                // then 33 ms give an End at 40 ms.
                f.pts = s.pipe_.lane.last_pts();
            }
            (void)virodada_stream_pipe::write_frame(input.get(), f);
            break;
        }
        if (!frame) break;
        virodada_stream_pipe::Frame f;
        f.kind = virodada_stream_pipe::kind_from_byte(frame->kind);
        f.raw_kind = frame->kind;
        f.flags = frame->keyframe ? virodada_stream_pipe::kFlagKeyframe : 0;
        // The pipe's time is unsigned, so a negative one becomes 0, as in the lane.
        f.pts = frame->time_ns < 0 ? 0 : uint64_t(frame->time_ns);
        f.payload = std::move(frame->payload);
        frame.reset();
        auto written = virodada_stream_pipe::write_frame(input.get(), f);
        if (written) continue;
        bool was_open;
        {
            std::lock_guard g(s.pipe_mu_);
            // Read before the phase is overwritten below: a write that fails after closing began
            // is not reported as an error.
            was_open = s.pipe_.phase == Phase::Open;
        }
        s.set_phase(Phase::Finished);
        if (was_open) {
            say(fmt::format("stream publisher stopped reading frames: {:#}", written.error()));
            std::lock_guard g(s.board_mu_);
            if (carrying(s.board_.status.state)) {
                s.board_.status.state = {S::Stopped, {}};
                s.board_.status.error = "the publisher stopped reading frames";
                s.board_.close_reason = "the publisher stopped reading frames";
                s.publish();
            }
        }
        break;
    }
    // Reached on every way out, so this end is closed even when no End frame was sent.
    input.reset();
}

void status_loop(std::shared_ptr<Shared> shared, sys::Fd errors) {
    Shared& s = *shared;
    status::LineReader reader(errors.get());
    std::string text;
    for (;;) {
        auto got = reader.read_line(text);
        // End of file or a read error ends only the reading; the exit is still awaited below.
        if (!got || !*got) break;
        // Exceptions are off, so text that is not JSON gives a value that is no object and is
        // skipped. It does not count as the first line either.
        nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
        if (!j.is_object()) continue;
        for (const char* key : {"error", "notice"}) {
            auto it = j.find(key);
            // Scrubbed before the text reaches the board, from which it is both published and
            // printed.
            if (it != j.end() && it->is_string()) *it = s.key.scrub(it->get_ref<const std::string&>());
        }
        std::unique_lock g(s.board_mu_);
        Board& b = s.board_;
        // After a mismatch lines are still read and thrown away, so the publisher does not block
        // on a full pipe.
        if (b.incompatible) continue;
        const bool first = !b.first_line_seen;
        if (first) {
            b.first_line_seen = true;
            std::optional<std::string> mismatch;
            // A missing protocol is accepted as a match. A different unsigned number is a
            // mismatch, and so is any other value, such as -1 or a string.
            auto it = j.find("protocol");
            if (it == j.end()) {
                b.status.protocol.reset();
            } else if (it->is_number_unsigned()) {
                b.status.protocol = it->get<uint64_t>();
                if (*b.status.protocol != status::kPipeProtocol) {
                    mismatch = fmt::format("the publisher speaks pipe protocol {}; this build speaks {}",
                                           *b.status.protocol, status::kPipeProtocol);
                }
            } else {
                b.status.protocol.reset();
                mismatch = "the publisher reported an unreadable pipe protocol";
            }
            if (mismatch) {
                say("stream stopped: " + *mismatch);
                b.incompatible = true;
                b.status.state = {S::Stopped, {}};
                b.status.error = *mismatch;
                // `set_handshake` takes `pipe_mu_`, so the board's lock is released around it.
                g.unlock();
                s.set_handshake(Handshake::Mismatched);
                g.lock();
                s.publish();
                continue;
            }
        }
        const StreamState state_before = b.status.state;
        const auto error_before = b.status.error, notice_before = b.status.notice;
        status::apply(b.status, j);
        // A status line that arrives after closing could show the stream as live or replace its
        // error; the close reason and Stopped are put back over it.
        if (b.close_reason) {
            b.status.error = b.close_reason;
            if (!b.status.state.is(S::Ended)) b.status.state = {S::Stopped, {}};
        }
        if (first) {
            // The writer learns of the match before anyone sees the first
            // status: a session finished on seeing it still sends its frames.
            g.unlock();
            s.set_handshake(Handshake::Matched);
            g.lock();
        }
        // A change in other fields alone is stored but not sent; it goes out with the next
        // publish.
        if (first || !(b.status.state == state_before) || b.status.error != error_before ||
            b.status.notice != notice_before) {
            s.publish();
        }
    }
    // Setting `stop` ends the thread even if no exit is ever recorded.
    while (!s.stop.load()) {
        if (s.poll_exit()) break;
        std::this_thread::sleep_for(10ms);
    }
    errors.reset();
}

}  // namespace virodada::stream

// ---- the native encoder's callbacks ----

void vd_stream_emit(void* sink, uint8_t kind, int32_t keyframe, int64_t time_ns, const uint8_t* bytes,
                    size_t length) {
    // A null pointer is fine for an empty payload.
    if (!sink || (!bytes && length > 0)) return;
    virodada::stream::Frame f;
    f.kind = kind;
    f.keyframe = keyframe != 0;
    f.time_ns = time_ns;
    if (length > 0) {
        const auto* b = reinterpret_cast<const std::byte*>(bytes);
        // Copied, so the queued frame does not depend on the encoder's buffer after the return.
        f.payload.assign(b, b + length);
    }
    static_cast<virodada::stream::StreamFeed*>(sink)->push_frame(std::move(f));
}

void vd_stream_fail(void* sink, const char* message) {
    if (!sink || !message) return;
    static_cast<virodada::stream::StreamFeed*>(sink)->shared()->close_input(
        virodada::replace_invalid_utf8(message));
}

bool vd_stream_wanted(void* sink) {
    if (!sink) return false;
    return static_cast<virodada::stream::StreamFeed*>(sink)->shared()->wanted();
}
