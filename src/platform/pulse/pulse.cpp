#include "platform/pulse/pulse.hpp"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/thread.hpp"
#include "platform/sound/sample_clock.hpp"

namespace virodada::pulse {

// ---- the connection --------------------------------------------------------

namespace {

// Owners of libpulse's handles, so that every path lets go of them.
struct FreeLoop {
    // Never with the lock held: stopping joins the loop's thread.
    void operator()(pa_threaded_mainloop* ml) const {
        pa_threaded_mainloop_stop(ml);
        pa_threaded_mainloop_free(ml);
    }
};
struct DropContext {
    void operator()(pa_context* ctx) const {
        pa_context_disconnect(ctx);
        pa_context_unref(ctx);
    }
};
// With the loop locked: its thread may still be in the stream's callbacks.
struct DropStream {
    void operator()(pa_stream* stream) const {
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
};
struct DropOperation {
    void operator()(pa_operation* op) const { pa_operation_unref(op); }
};
using LoopPtr = std::unique_ptr<pa_threaded_mainloop, FreeLoop>;
using ContextPtr = std::unique_ptr<pa_context, DropContext>;
using StreamPtr = std::unique_ptr<pa_stream, DropStream>;
using OperationPtr = std::unique_ptr<pa_operation, DropOperation>;

// A threaded main loop with a ready context. Every call into libpulse holds
// the loop's lock; callbacks run on the loop's thread.
struct Loop {
    LoopPtr ml;  // before the context: freed after it
    ContextPtr ctx;
    std::string server_name;

    // The loop's thread uses the context: it ends before the context goes.
    ~Loop() {
        if (ml) pa_threaded_mainloop_stop(ml.get());
    }

    struct Lock {
        pa_threaded_mainloop* ml;
        explicit Lock(const Loop& loop) : ml(loop.ml.get()) { pa_threaded_mainloop_lock(ml); }
        ~Lock() { pa_threaded_mainloop_unlock(ml); }
    };

    std::string last_error() const { return pa_strerror(pa_context_errno(ctx.get())); }
    // The server's last error as the sound layer's kind, where it has one.
    std::string_view last_kind() const {
        switch (pa_context_errno(ctx.get())) {
        case PA_ERR_NOENTITY:
            return sound::kNoSuchSource;
        case PA_ERR_BUSY:
            return sound::kSourceBusy;
        case PA_ERR_IO:
            return sound::kUnlinked;
        default:
            return {};
        }
    }

    // Waits (lock held) until `done`, for at most the sound server's time
    // to answer: a server that took the connection and then says nothing
    // (a stopped daemon) would hold the caller for ever. The wait wakes a
    // few times a tenth of a second to look at this thread's interrupt.
    template <class Done>
    Result<void> await(Done done) {
        if (done()) return {};
        const pa_usec_t until = pa_rtclock_now() + pa_usec_t(sound::kAnswerLimit.count()) * PA_USEC_PER_MSEC;
        pa_time_event* tick = pa_context_rttime_new(ctx.get(), pa_rtclock_now() + kWaitTickUs, on_tick, this);
        const pa_mainloop_api* api = pa_threaded_mainloop_get_api(ml.get());
        Result<void> out;
        while (!done()) {
            if (sound::interrupted()) {
                out = std::unexpected(Error(fmt::format("the wait for {} was interrupted", server_name))
                                          .with_kind(std::string(sound::kInterrupted)));
                break;
            }
            if (pa_rtclock_now() >= until) {
                out = std::unexpected(Error(fmt::format("{} did not answer within {:.1f} s", server_name,
                                                        double(sound::kAnswerLimit.count()) / 1000.0))
                                          .with_kind(std::string(sound::kNoAnswer)));
                break;
            }
            pa_threaded_mainloop_wait(ml.get());
        }
        if (tick) api->time_free(tick);
        return out;
    }

    // Waits (lock held) until the operation, which it takes, has finished;
    // one that is given up is cancelled, so its callback never runs.
    Result<void> wait(pa_operation* op) {
        OperationPtr owned(op);
        if (!owned) return failf("cannot ask {}: {}", server_name, last_error());
        auto done = await([&] { return pa_operation_get_state(owned.get()) != PA_OPERATION_RUNNING; });
        if (!done) pa_operation_cancel(owned.get());
        return done;
    }

private:
    static constexpr pa_usec_t kWaitTickUs = 50'000;

    static void on_tick(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* ud) {
        auto* self = static_cast<Loop*>(ud);
        pa_context_rttime_restart(self->ctx.get(), e, pa_rtclock_now() + kWaitTickUs);
        pa_threaded_mainloop_signal(self->ml.get(), 0);
    }
};

void signal_loop(pa_threaded_mainloop* ml) { pa_threaded_mainloop_signal(ml, 0); }

Result<std::unique_ptr<Loop>> connect(const Server& server, const char* client_name) {
    auto loop = std::make_unique<Loop>();
    loop->ml.reset(pa_threaded_mainloop_new());
    if (!loop->ml) return fail("cannot create the sound server client loop");
    loop->ctx.reset(pa_context_new(pa_threaded_mainloop_get_api(loop->ml.get()), client_name));
    if (!loop->ctx) return fail("cannot create the sound server client");
    pa_context_set_state_callback(
        loop->ctx.get(), [](pa_context*, void* ud) { signal_loop(static_cast<pa_threaded_mainloop*>(ud)); },
        loop->ml.get());
    const char* env = std::getenv("PULSE_SERVER");
    loop->server_name = server.address ? *server.address : (env ? env : "the default sound server");
    if (pa_context_connect(loop->ctx.get(), server.address ? server.address->c_str() : nullptr,
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return failf("cannot connect to {}: {}", loop->server_name, loop->last_error());
    }
    Loop::Lock lock(*loop);
    if (pa_threaded_mainloop_start(loop->ml.get()) < 0) return fail("cannot start the sound server client loop");
    auto settled = loop->await([&] {
        pa_context_state_t st = pa_context_get_state(loop->ctx.get());
        return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    if (!settled) return std::unexpected(std::move(settled).error().add_context("connect to the sound server"));
    if (pa_context_get_state(loop->ctx.get()) != PA_CONTEXT_READY) {
        return failf("cannot connect to {}: {}", loop->server_name, loop->last_error());
    }
    return loop;
}

}  // namespace

Result<Inventory> inventory(const Server& server) {
    auto loop = TRY(connect(server, "Virodada devices"));
    struct State {
        Loop* loop;
        Inventory inv;
        std::string monitor_of_default;
        // The server's words when it could not answer a list or a lookup.
        std::optional<std::string> refused;
    } st{loop.get(), {}, {}, {}};
    auto refused = [&](std::string_view what) -> Result<void> {
        if (st.refused) return failf("{} could not {}: {}", loop->server_name, what, *st.refused);
        return {};
    };
    Loop::Lock lock(*loop);
    TRY(loop->wait(pa_context_get_server_info(
        loop->ctx.get(),
        [](pa_context*, const pa_server_info* i, void* ud) {
            auto* s = static_cast<State*>(ud);
            if (i) {
                s->inv.default_source = i->default_source_name ? i->default_source_name : "";
                s->inv.default_sink = i->default_sink_name ? i->default_sink_name : "";
            } else {
                s->refused = s->loop->last_error();
            }
            signal_loop(s->loop->ml.get());
        },
        &st)));
    TRY(refused("say its defaults"));
    TRY(loop->wait(pa_context_get_source_info_list(
        loop->ctx.get(),
        [](pa_context*, const pa_source_info* i, int eol, void* ud) {
            auto* s = static_cast<State*>(ud);
            if (eol == 0 && i) {
                Source src;
                src.name = i->name ? i->name : "";
                src.description = i->description ? i->description : "";
                src.is_monitor = i->monitor_of_sink != PA_INVALID_INDEX;
                s->inv.sources.push_back(std::move(src));
            } else if (eol < 0) {
                s->refused = s->loop->last_error();
            }
            signal_loop(s->loop->ml.get());
        },
        &st)));
    TRY(refused("list its sources"));
    if (!st.inv.default_sink.empty()) {
        TRY(loop->wait(pa_context_get_sink_info_by_name(
            loop->ctx.get(), st.inv.default_sink.c_str(),
            [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
                auto* s = static_cast<State*>(ud);
                if (eol == 0 && i && i->monitor_source_name) s->inv.default_sink_monitor = i->monitor_source_name;
                // PipeWire's pulse server names "@DEFAULT_SINK@" when its
                // session manager keeps no default output, and finds no such
                // sink: there is no default output then, not a failure.
                if (eol < 0 && pa_context_errno(s->loop->ctx.get()) != PA_ERR_NOENTITY)
                    s->refused = s->loop->last_error();
                signal_loop(s->loop->ml.get());
            },
            &st)));
        TRY(refused(fmt::format("look up its default output {}", st.inv.default_sink)));
    }
    return st.inv;
}

// ---- the recording stream ---------------------------------------------------

namespace {

// How often a flowing stream asks for the server's timing. The sample
// clock steers by the earliest of its last four answers, so this many a
// second keep its phase near the least late of them.
constexpr int64_t kReportEveryNs = 100'000'000;
// An answer that took longer than this says little about when it was true
// (the server's time lies somewhere within the round trip).
constexpr int64_t kMaxReportRoundTripNs = 20'000'000;
constexpr int kReportTries = 3;
// Buffers that stop coming for longer than this while the client runs are a
// stall of the server; the watch looks this often, and a look this late says
// the client itself stood still (a stopped process), which is no stall.
constexpr int64_t kStallNs = 1'000'000'000;
constexpr pa_usec_t kStallWatchUs = 250'000;
constexpr int64_t kStoodStillNs = 750'000'000;

}  // namespace

struct Capture::Impl {
    CaptureSettings settings;
    capture::ClockRef clock;
    Server server;  // asked for again when it went away
    // The connection. While the reconnector's thread runs, it alone may
    // replace `loop`, and only once the old loop's thread has ended; the
    // owner's thread (open, start, stop) touches `loop` only while no
    // reconnector runs: before `start_reconnector`, after
    // `stop_reconnector`. Callbacks read it on its own loop's thread, with
    // that loop's lock held, which is the loop they run on.
    std::unique_ptr<Loop> loop;
    StreamPtr stream;  // dropped with the loop locked (close_stream)
    sound::SampleClock stamps{kSampleRate};
    capture::AudioHandler on_buffer;
    capture::ErrorHandler on_error;
    // Set once the stream is ready: a stream that fails before that is
    // refused by `start`, and is not also reported as stopped.
    bool live = false;
    bool reported = false;
    // A microphone stream the server moved: while the new source is asked
    // about, and once it proved to be a monitor (loop thread only).
    bool checking_move = false;
    bool on_monitor = false;
    struct SourceSeen {
        bool monitor = false;
        std::string name;
    };
    int moves_pending = 0;  // lookups asked after moves, not yet answered
    std::optional<SourceSeen> move_seen;
    // Timing reports (loop thread only).
    bool report_pending = false;
    bool holding = false;  // samples wait in the stream for the report
    int report_tries = 0;
    int64_t report_asked_ns = 0;
    // Bytes taken from the stream, holes included (loop thread only). The
    // server counts what it handed out; what it counts beyond this never
    // came: its own catch-up after an overrun, or a queue of ours that was
    // full.
    int64_t taken_bytes = 0;
    // The most a monitor's sink said it renders ahead since the samples were
    // last placed afresh (loop thread only).
    int64_t render_ahead_ns = 0;
    int64_t last_report_ns = 0;
    // The stall watch (loop thread only): when the last buffer went out, when
    // the watch last looked, and since when none came while it ran.
    pa_time_event* stall_watch = nullptr;
    int64_t last_delivery_ns = 0;
    int64_t last_look_ns = 0;
    std::optional<int64_t> stalled_since;
    // A server that went away: the reconnector's thread waits for it to come
    // back; `back` marks the first buffer after (loop thread).
    std::thread reconnector;
    std::mutex rc_mu;
    std::condition_variable rc_changed;
    bool rc_stop = false;
    bool gone = false;
    bool back = false;
    static constexpr std::chrono::milliseconds kRetryAfter{500};

    Result<void> open_stream();  // lock held
    void start_reconnector();
    void stop_reconnector();
    void reconnect_loop();

    size_t frame_bytes() const { return sizeof(float) * settings.channels; }
    // The samples after this are placed afresh by the next report, of a
    // sink that may render ahead by another length.
    void break_stamps() {
        stamps.broke();
        render_ahead_ns = 0;
    }

    // Asks the server where the stream's read position stands in time. With
    // `hold`, no samples are taken until it answers, so the answer is about
    // the first sample still waiting.
    bool ask_timing(bool hold) {
        OperationPtr op(pa_stream_update_timing_info(
            stream.get(), [](pa_stream*, int ok, void* ud) { static_cast<Impl*>(ud)->timing_answered(ok != 0); },
            this));
        if (!op) return false;
        report_pending = true;
        holding = holding || hold;
        report_asked_ns = last_report_ns = clock->now_ns();
        return true;
    }

    void timing_answered(bool ok) {
        report_pending = false;
        if (!stream) return;
        const int64_t now = clock->now_ns();
        const pa_timing_info* ti = pa_stream_get_timing_info(stream.get());
        ok = ok && ti && !ti->read_index_corrupt && !ti->write_index_corrupt;
        // How long ago, as of now (when the answer arrived), the first sample
        // not yet read reached the record stream: the samples queued before
        // it, the source's latency and the answer's way here. A monitor's
        // answer also says how long its sink will take to play what it
        // rendered (PulseAudio's; PipeWire's pulse server says none).
        // libpulse's latency takes that off, which places a sample that
        // waits where it plays and one still to come (clamped) where it
        // reached us, a sink's render-ahead apart (25 ms with a null sink),
        // and the clock slid from one to the other within the take. The
        // sound counts as captured when rendered: what is taken off is the
        // most the sink said it renders ahead, so an answer early or late in
        // the sink's cycle tells the same time.
        int64_t latency = 0;
        if (ok) {
            const int64_t queued = std::max<int64_t>(0, ti->write_index - ti->read_index) / int64_t(frame_bytes());
            latency = queued * 1'000'000'000 / int64_t(settings.rate);
            if (pa_stream_is_suspended(stream.get()) != 1) {
                const int64_t sink = int64_t(ti->sink_usec) * 1000;
                render_ahead_ns = std::max(render_ahead_ns, sink);
                latency += int64_t(ti->transport_usec + ti->source_usec) * 1000 - sink + render_ahead_ns;
            }
        }
        // A slow answer is still taken when samples wait for it and asking
        // again did not help.
        bool timely = now - report_asked_ns <= kMaxReportRoundTripNs;
        if (ok && (timely || (holding && report_tries + 1 >= kReportTries))) {
            // The read index (libpulse's: the server's less what waits here)
            // leads ours by what the server skipped: a hole, before the
            // samples still to come, as long as the server says.
            if (const int64_t lost = (ti->read_index - taken_bytes) / int64_t(frame_bytes()); lost > 0) {
                stamps.skip(size_t(lost));
                taken_bytes += lost * int64_t(frame_bytes());
            }
            stamps.measured(now - latency, now);
        } else if (holding && ++report_tries < kReportTries && ask_timing(true)) {
            return;
        } else if (holding) {
            // No usable answer: the waiting samples were captured before now.
            size_t waiting = pa_stream_readable_size(stream.get());
            if (waiting == size_t(-1)) waiting = 0;
            stamps.measured(now - int64_t(waiting / frame_bytes() * 1'000'000'000ull / settings.rate), now);
        }
        report_tries = 0;
        if (holding) {
            holding = false;
            read_available(true);
        }
    }

    // What is ready now goes out as one buffer: a resampling source hands out
    // slivers of a few samples beside each block, and stamping the slivers
    // one by one would jitter them against each other.
    void read_available(bool answered = false) {
        if (holding || checking_move) return;
        if (on_monitor) {
            // What an output plays is no microphone: it goes nowhere.
            const void* data = nullptr;
            size_t bytes = 0;
            while (pa_stream_peek(stream.get(), &data, &bytes) == 0 && bytes > 0) {
                taken_bytes += int64_t(bytes);
                pa_stream_drop(stream.get());
            }
            return;
        }
        const int64_t arrival = clock->now_ns();
        size_t ready_bytes = pa_stream_readable_size(stream.get());
        if (ready_bytes == size_t(-1) || ready_bytes == 0) return;
        if (!answered && stamps.needs_report(arrival, ready_bytes / frame_bytes())) {
            if (report_pending) {
                holding = true;
                return;
            }
            if (ask_timing(true)) return;
        }
        std::vector<uint8_t> ready;
        for (;;) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(stream.get(), &data, &bytes) < 0 || bytes == 0) break;
            taken_bytes += int64_t(bytes);
            if (!data) {  // a hole: samples the server lost
                deliver(std::move(ready), arrival);
                ready.clear();
                stamps.skip(bytes / frame_bytes());
            } else {
                ready.insert(ready.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes);
            }
            pa_stream_drop(stream.get());
        }
        deliver(std::move(ready), arrival);
        if (!report_pending && arrival - last_report_ns >= kReportEveryNs) ask_timing(false);
    }

    void deliver(std::vector<uint8_t> bytes, int64_t arrival) {
        const size_t frames = bytes.size() / frame_bytes();
        if (frames == 0) return;
        auto s = stamps.stamp(arrival, frames);
        auto pcm = std::make_shared<media::AudioBuffer>();
        pcm->format = media::AudioFormat::float_interleaved(settings.rate, settings.channels);
        pcm->frames = int64_t(frames);
        bytes.resize(frames * frame_bytes());
        pcm->buffers.push_back(std::move(bytes));
        capture::AudioBuffer buf;
        buf.pts_ns = s.pts_ns;
        buf.discontinuity = s.discontinuity;
        if (stalled_since) buf.stalled_ns = arrival - *std::exchange(stalled_since, std::nullopt);
        buf.reconnected = std::exchange(back, false);
        last_delivery_ns = arrival;
        buf.pcm = std::move(pcm);
        if (on_buffer) on_buffer(buf);
    }

    void state_changed() {
        pa_stream_state_t st = pa_stream_get_state(stream.get());
        if (st == PA_STREAM_FAILED && live && on_error && !reported) {
            reported = true;
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(loop->ctx.get()))) {
                // The connection itself is gone (the server died or restarts):
                // the take goes on while the reconnector waits for it.
                {
                    std::lock_guard lock(rc_mu);
                    gone = true;
                }
                rc_changed.notify_all();
                on_error(Error(fmt::format("{} went away: {}", loop->server_name, loop->last_error()))
                             .with_kind(std::string(sound::kServerGone)));
            } else {
                on_error(Error(fmt::format("recording from {} stopped: {}", describe(), loop->last_error())));
            }
        }
        pa_threaded_mainloop_signal(loop->ml.get(), 0);
    }

    // The server moved the stream to another source (the one it recorded
    // from went away, or the default changed). A microphone's samples wait
    // until it is known whether the new source is what an output plays.
    void moved() {
        // Another source's samples follow a break of their own.
        break_stamps();
        if (!settings.refuse_monitor || !stream) return;
        OperationPtr op(pa_context_get_source_info_by_index(
            loop->ctx.get(), pa_stream_get_device_index(stream.get()),
            [](pa_context*, const pa_source_info* i, int eol, void* ud) {
                auto* self = static_cast<Impl*>(ud);
                if (eol == 0) {
                    if (i) self->move_seen = SourceSeen{i->monitor_of_sink != PA_INVALID_INDEX, i->name ? i->name : ""};
                    return;
                }
                self->move_answered(eol < 0 ? std::optional<std::string>(self->loop->last_error()) : std::nullopt);
            },
            this));
        checking_move = true;
        if (op) ++moves_pending;
        else if (moves_pending == 0) move_unknown(loop->last_error());
    }

    // The end of a lookup after a move. The server answers in order, and a
    // stream moved again while one was asked about is where the last move
    // put it: only the last answer counts.
    void move_answered(std::optional<std::string> failed) {
        if (moves_pending > 0) --moves_pending;
        if (moves_pending > 0) {
            move_seen.reset();
            return;
        }
        std::optional<SourceSeen> seen = std::exchange(move_seen, std::nullopt);
        if (failed) move_unknown(*failed);
        else if (!seen) move_unknown("the server named no source");
        else move_checked(*seen);
    }

    // The new source could not be looked up (it went away at once, or the
    // server refused): it may be what an output plays, so nothing of it is
    // recorded, and the take hears why.
    void move_unknown(const std::string& why) {
        if (!stream || !checking_move) return;
        checking_move = false;
        on_monitor = true;
        if (on_error) {
            on_error(Error(fmt::format("the sound server moved the recording from {} to a source it could not "
                                       "name ({}), so its sound is left out",
                                       describe(), why))
                         .with_kind(std::string(sound::kMovedToMonitor)));
        }
        read_available();
    }

    void move_checked(const SourceSeen& seen) {
        if (!stream || !checking_move) return;
        checking_move = false;
        on_monitor = seen.monitor;
        if (on_monitor && on_error) {
            on_error(Error(fmt::format("the sound server moved the recording from {} to {}, which is what an "
                                       "output plays, not a microphone",
                                       describe(), seen.name.empty() ? std::string("a monitor") : seen.name))
                         .with_kind(std::string(sound::kMovedToMonitor)));
        }
        read_available();
    }

    void watch_stall() {
        const int64_t now = clock->now_ns();
        if (last_look_ns != 0 && now - last_look_ns > kStoodStillNs) {
            // This process stood still: what the server kept meanwhile comes late but whole.
            if (last_delivery_ns != 0) last_delivery_ns = now;
        } else if (!stalled_since && last_delivery_ns != 0 && now - last_delivery_ns > kStallNs) {
            stalled_since = last_delivery_ns;
        }
        last_look_ns = now;
        pa_context_rttime_restart(loop->ctx.get(), stall_watch, pa_rtclock_now() + kStallWatchUs);
    }

    // Lock held; once the stream is ready.
    void start_stall_watch() {
        last_delivery_ns = last_look_ns = 0;
        stalled_since.reset();
        stall_watch = pa_context_rttime_new(
            loop->ctx.get(), pa_rtclock_now() + kStallWatchUs,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) { static_cast<Impl*>(ud)->watch_stall(); },
            this);
    }

    std::string describe() const {
        return settings.source.empty() ? std::string("the default source") : "source " + settings.source;
    }

    // Lock held.
    void close_stream() {
        if (!stream) return;
        pa_stream_set_state_callback(stream.get(), nullptr, nullptr);
        pa_stream_set_read_callback(stream.get(), nullptr, nullptr);
        pa_stream_set_moved_callback(stream.get(), nullptr, nullptr);
        pa_stream_set_suspended_callback(stream.get(), nullptr, nullptr);
        if (stall_watch) pa_threaded_mainloop_get_api(loop->ml.get())->time_free(std::exchange(stall_watch, nullptr));
        stream.reset();
        live = false;
        report_pending = holding = checking_move = on_monitor = false;
        moves_pending = 0;
        move_seen.reset();
        report_tries = 0;
    }
};

Capture::Capture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Capture::~Capture() {
    stop();
    // An answer asked for before the stop (a timing report, a source
    // lookup) may still be handled on the loop's thread: it ends before the
    // rest of the capture goes.
    if (impl_) impl_->loop.reset();
}

Result<std::unique_ptr<Capture>> Capture::open(CaptureSettings settings, const Server& server,
                                               capture::ClockRef clock) {
    auto impl = std::make_unique<Impl>();
    impl->settings = std::move(settings);
    impl->clock = std::move(clock);
    impl->server = server;
    impl->stamps = sound::SampleClock(impl->settings.rate);
    impl->loop = TRY(connect(server, "Virodada"));
    return std::unique_ptr<Capture>(new Capture(std::move(impl)));
}

Result<void> Capture::start(capture::AudioHandler on_buffer, capture::ErrorHandler on_error) {
    Impl& im = *impl_;
    // A running reconnector may replace the loop: it is not read while one runs.
    if (im.reconnector.joinable()) return fail("the recording stream is already running");
    {
        Loop::Lock lock(*im.loop);
        if (im.stream) return fail("the recording stream is already running");
        im.on_buffer = std::move(on_buffer);
        im.on_error = std::move(on_error);
        TRY(im.open_stream());
    }
    im.start_reconnector();
    return {};
}

Result<void> Capture::Impl::open_stream() {
    Impl& im = *this;
    im.live = im.reported = false;
    // Each start is a new stream: its stamps start afresh.
    im.stamps = sound::SampleClock(im.settings.rate);
    im.last_report_ns = 0;
    im.taken_bytes = 0;
    im.render_ahead_ns = 0;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, im.settings.rate, uint8_t(im.settings.channels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    im.stream.reset(pa_stream_new(im.loop->ctx.get(), im.settings.stream_name.c_str(), &spec, &map));
    if (!im.stream) return failf("cannot create a recording stream: {}", im.loop->last_error());
    pa_stream_set_state_callback(im.stream.get(), [](pa_stream*, void* ud) { static_cast<Impl*>(ud)->state_changed(); },
                                 &im);
    pa_stream_set_read_callback(
        im.stream.get(), [](pa_stream*, size_t, void* ud) { static_cast<Impl*>(ud)->read_available(); }, &im);
    pa_stream_set_moved_callback(im.stream.get(), [](pa_stream*, void* ud) { static_cast<Impl*>(ud)->moved(); }, &im);
    // PulseAudio says when it suspends the source (PipeWire's pulse server
    // never does): what comes after the resume was captured then.
    pa_stream_set_suspended_callback(
        im.stream.get(),
        [](pa_stream* s, void* ud) {
            if (pa_stream_is_suspended(s) == 0) static_cast<Impl*>(ud)->break_stamps();
        },
        &im);
    // The timing is asked for by the stream itself once samples flow: what
    // the server says before that (an idle null sink's latency, say) does
    // not tell when the first samples will have been captured.
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = uint32_t(pa_usec_to_bytes(pa_usec_t(kFragment.count()) * PA_USEC_PER_MSEC, &spec));
    const char* dev = im.settings.source.empty() ? nullptr : im.settings.source.c_str();
    auto refused = [&im] {
        std::string why = im.loop->last_error();
        std::string kind(im.loop->last_kind());
        im.close_stream();
        return std::unexpected(Error(fmt::format("cannot record from {}: {}", im.describe(), why)).with_kind(kind));
    };
    // The reports as the server gives them: libpulse would hold a report
    // that goes back in time at the one before, making it early.
    if (pa_stream_connect_record(im.stream.get(), dev, &attr,
                                 pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_NOT_MONOTONIC)) < 0)
        return refused();
    auto settled = im.loop->await([&] {
        pa_stream_state_t st = pa_stream_get_state(im.stream.get());
        return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (!settled) {
        im.close_stream();
        return std::unexpected(std::move(settled).error().add_context(fmt::format("record from {}", im.describe())));
    }
    if (pa_stream_get_state(im.stream.get()) != PA_STREAM_READY) return refused();
    if (im.settings.refuse_monitor) {
        // The default input may have become a monitor since anyone asked:
        // what the stream was given is what counts.
        struct Given {
            Loop* loop;
            bool monitor = false;
            std::string name;
            std::optional<std::string> refused;
        } given{im.loop.get()};
        auto asked = im.loop->wait(pa_context_get_source_info_by_index(
            im.loop->ctx.get(), pa_stream_get_device_index(im.stream.get()),
            [](pa_context*, const pa_source_info* i, int eol, void* ud) {
                auto* g = static_cast<Given*>(ud);
                if (eol == 0 && i) {
                    g->monitor = i->monitor_of_sink != PA_INVALID_INDEX;
                    g->name = i->name ? i->name : "";
                } else if (eol < 0) {
                    g->refused = g->loop->last_error();
                }
                signal_loop(g->loop->ml.get());
            },
            &given));
        if (asked && given.refused) {
            asked = std::unexpected(Error(fmt::format("{} could not say which source it gave the stream: {}",
                                                      im.loop->server_name, *given.refused)));
        }
        if (!asked || given.monitor) {
            im.close_stream();
            if (!asked) return std::unexpected(std::move(asked).error().add_context(fmt::format("record from {}", im.describe())));
            return std::unexpected(
                Error(fmt::format("the sound server has no microphone (it gave {} the input {}, which is what an "
                                  "output plays)",
                                  im.describe(), given.name))
                    .with_kind(std::string(sound::kNoMicrophone)));
        }
    }
    im.live = true;
    im.start_stall_watch();
    return {};
}

void Capture::Impl::start_reconnector() {
    if (reconnector.joinable()) return;
    {
        std::lock_guard lock(rc_mu);
        rc_stop = gone = false;
    }
    reconnector = spawn_named("virodada-sound-back", [this] { reconnect_loop(); });
}

void Capture::Impl::stop_reconnector() {
    if (!reconnector.joinable()) return;
    {
        std::lock_guard lock(rc_mu);
        rc_stop = true;
    }
    rc_changed.notify_all();
    reconnector.join();
}

// On a thread of its own: a server that went away is asked for again and
// again until it answers on the same address, each try bound by the same
// deadlines as a start; then the same source is recorded on a new stream.
void Capture::Impl::reconnect_loop() {
    sound::InterruptScope scope([this] {
        std::lock_guard lock(rc_mu);
        return rc_stop;
    });
    for (;;) {
        {
            std::unique_lock lock(rc_mu);
            rc_changed.wait(lock, [&] { return rc_stop || gone; });
            if (rc_stop) return;
            // Not at once: a server restarting needs a moment to make its socket.
            if (rc_changed.wait_for(lock, kRetryAfter, [&] { return rc_stop; })) return;
        }
        auto fresh = connect(server, "Virodada");
        if (!fresh) continue;
        int64_t delivered_before = 0;
        {
            Loop::Lock lock(*loop);
            delivered_before = last_delivery_ns;
            close_stream();
        }
        // The old loop's thread ends before the new loop takes its place, so
        // no callback of the old one can see `loop` change under it.
        loop.reset();
        loop = std::move(*fresh);
        Loop::Lock lock(*loop);
        if (!open_stream()) {
            close_stream();
            continue;
        }
        // The first buffer says how long none came, and that the source is back.
        last_delivery_ns = delivered_before;
        stalled_since = delivered_before != 0 ? std::optional<int64_t>(delivered_before) : std::nullopt;
        back = true;
        break_stamps();
        std::lock_guard rc(rc_mu);
        gone = false;
    }
}

void Capture::stop() {
    if (!impl_) return;
    // Before the loop is read: the reconnector may be replacing it.
    impl_->stop_reconnector();
    if (!impl_->loop) return;
    Loop::Lock lock(*impl_->loop);
    // Callbacks run under this lock: none runs now, and none will for this stream.
    impl_->close_stream();
}

// ---- the playback stream ----------------------------------------------------

struct Playback::Impl {
    std::unique_ptr<Loop> loop;
    StreamPtr stream;  // dropped with the loop locked (close_stream)
    std::vector<int16_t> pcm;
    size_t written = 0;  // bytes handed to the server
    bool done = true;

    void write_more(size_t wanted) {
        size_t total = pcm.size() * sizeof(int16_t);
        size_t n = std::min(wanted, total - written);
        if (n > 0) {
            pa_stream_write(stream.get(), reinterpret_cast<const uint8_t*>(pcm.data()) + written, n, nullptr, 0,
                            PA_SEEK_RELATIVE);
            written += n;
        }
        if (written == total) {
            // Everything is queued: the drain answers once it has been played.
            pa_stream_set_write_callback(stream.get(), nullptr, nullptr);
            OperationPtr op(pa_stream_drain(
                stream.get(), [](pa_stream*, int, void* ud) { static_cast<Impl*>(ud)->done = true; }, this));
            if (!op) done = true;
        }
    }

    void state_changed() {
        pa_stream_state_t st = pa_stream_get_state(stream.get());
        if (!PA_STREAM_IS_GOOD(st)) done = true;
        pa_threaded_mainloop_signal(loop->ml.get(), 0);
    }

    // Lock held.
    void close_stream() {
        if (!stream) return;
        pa_stream_set_state_callback(stream.get(), nullptr, nullptr);
        pa_stream_set_write_callback(stream.get(), nullptr, nullptr);
        stream.reset();
        done = true;
    }
};

Playback::Playback(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Playback::~Playback() {
    stop();
    // The drain's answer may still come on the loop's thread: it ends first.
    if (impl_) impl_->loop.reset();
}

Result<std::unique_ptr<Playback>> Playback::open(const Server& server) {
    auto impl = std::make_unique<Impl>();
    impl->loop = TRY(connect(server, "Virodada playback"));
    return std::unique_ptr<Playback>(new Playback(std::move(impl)));
}

Result<void> Playback::play(std::vector<int16_t> interleaved, uint32_t channels, uint32_t rate,
                            const std::string& sink) {
    Impl& im = *impl_;
    if (channels == 0 || channels > PA_CHANNELS_MAX || rate == 0) return fail("unsupported playback format");
    Loop::Lock lock(*im.loop);
    im.close_stream();
    im.pcm = std::move(interleaved);
    im.written = 0;
    im.done = false;
    pa_sample_spec spec{PA_SAMPLE_S16LE, rate, uint8_t(channels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    im.stream.reset(pa_stream_new(im.loop->ctx.get(), "Virodada microphone test", &spec, &map));
    if (!im.stream) {
        im.done = true;
        return failf("cannot create a playback stream: {}", im.loop->last_error());
    }
    pa_stream_set_state_callback(im.stream.get(), [](pa_stream*, void* ud) { static_cast<Impl*>(ud)->state_changed(); },
                                 &im);
    pa_stream_set_write_callback(
        im.stream.get(), [](pa_stream*, size_t n, void* ud) { static_cast<Impl*>(ud)->write_more(n); }, &im);
    if (pa_stream_connect_playback(im.stream.get(), sink.empty() ? nullptr : sink.c_str(), nullptr,
                                   pa_stream_flags_t(0), nullptr, nullptr) < 0) {
        std::string why = im.loop->last_error();
        im.close_stream();
        return failf("cannot play to {}: {}", sink.empty() ? std::string("the default output") : sink, why);
    }
    auto settled = im.loop->await([&] {
        pa_stream_state_t st = pa_stream_get_state(im.stream.get());
        return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (!settled || pa_stream_get_state(im.stream.get()) != PA_STREAM_READY) {
        std::string why = settled ? im.loop->last_error() : settled.error().message();
        im.close_stream();
        Error e(fmt::format("cannot play to {}: {}", sink.empty() ? std::string("the default output") : sink, why));
        return std::unexpected(settled ? std::move(e) : std::move(e).with_kind(settled.error().kind()));
    }
    return {};
}

bool Playback::playing() const {
    Loop::Lock lock(*impl_->loop);
    return impl_->stream && !impl_->done;
}

void Playback::stop() {
    if (!impl_ || !impl_->loop) return;
    Loop::Lock lock(*impl_->loop);
    impl_->close_stream();
}

// ---- the sound server interface ---------------------------------------------

Result<Inventory> SoundServer::inventory() const { return pulse::inventory(server_); }

Result<std::unique_ptr<capture::AudioSource>> SoundServer::open_capture(CaptureSettings settings,
                                                                        capture::ClockRef clock) const {
    return TRY(Capture::open(std::move(settings), server_, std::move(clock)));
}

Result<std::unique_ptr<sound::Playback>> SoundServer::open_playback() const { return TRY(Playback::open(server_)); }

}  // namespace virodada::pulse
