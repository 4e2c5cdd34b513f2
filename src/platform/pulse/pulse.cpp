#include "platform/pulse/pulse.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace virodada::pulse {

// ---- the clock -------------------------------------------------------------

SampleClock::SampleClock(uint32_t rate, int64_t resync_after_ns)
    : rate_(rate), resync_after_ns_(resync_after_ns) {}

int64_t SampleClock::position() const {
    return anchor_ns_ + int64_t(frames_ * 1'000'000'000ull / rate_);
}

SampleClock::Stamp SampleClock::stamp(int64_t arrival_ns, int64_t latency_ns, size_t frames) {
    Stamp s;
    if (!started_ || arrival_ns - latency_ns_ - position() > resync_after_ns_) {
        s.discontinuity = started_;
        started_ = true;
        anchor_ns_ = arrival_ns - latency_ns;
        latency_ns_ = latency_ns;
        frames_ = 0;
    } else {
        // Steer by a small part of the error, at most 0.1 ms a chunk: enough
        // for clock drift, too little for arrival jitter to show.
        int64_t error = arrival_ns - latency_ns_ - position();
        anchor_ns_ += std::clamp<int64_t>(error / 256, -100'000, 100'000);
    }
    s.pts_ns = position();
    frames_ += frames;
    return s;
}

void SampleClock::skip(size_t frames) { frames_ += frames; }

// ---- the connection --------------------------------------------------------

namespace {

// A threaded main loop with a ready context. Every call into libpulse holds
// the loop's lock; callbacks run on the loop's thread.
struct Loop {
    pa_threaded_mainloop* ml = nullptr;
    pa_context* ctx = nullptr;
    std::string server_name;

    ~Loop() {
        if (ml) pa_threaded_mainloop_stop(ml);
        if (ctx) {
            pa_context_disconnect(ctx);
            pa_context_unref(ctx);
        }
        if (ml) pa_threaded_mainloop_free(ml);
    }

    struct Lock {
        pa_threaded_mainloop* ml;
        explicit Lock(pa_threaded_mainloop* m) : ml(m) { pa_threaded_mainloop_lock(ml); }
        ~Lock() { pa_threaded_mainloop_unlock(ml); }
    };

    std::string last_error() const { return pa_strerror(pa_context_errno(ctx)); }

    // Waits (lock held) until the operation has finished.
    void wait(pa_operation* op) {
        if (!op) return;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(ml);
        pa_operation_unref(op);
    }
};

void signal_loop(pa_threaded_mainloop* ml) { pa_threaded_mainloop_signal(ml, 0); }

Result<std::unique_ptr<Loop>> connect(const Server& server, const char* client_name) {
    auto loop = std::make_unique<Loop>();
    loop->ml = pa_threaded_mainloop_new();
    if (!loop->ml) return fail("cannot create the sound server client loop");
    loop->ctx = pa_context_new(pa_threaded_mainloop_get_api(loop->ml), client_name);
    if (!loop->ctx) return fail("cannot create the sound server client");
    pa_context_set_state_callback(
        loop->ctx, [](pa_context*, void* ud) { signal_loop(static_cast<pa_threaded_mainloop*>(ud)); },
        loop->ml);
    const char* env = std::getenv("PULSE_SERVER");
    loop->server_name = server.address ? *server.address : (env ? env : "the default sound server");
    if (pa_context_connect(loop->ctx, server.address ? server.address->c_str() : nullptr,
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return failf("cannot connect to {}: {}", loop->server_name, loop->last_error());
    }
    Loop::Lock lock(loop->ml);
    if (pa_threaded_mainloop_start(loop->ml) < 0) return fail("cannot start the sound server client loop");
    for (;;) {
        pa_context_state_t st = pa_context_get_state(loop->ctx);
        if (st == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(st)) {
            return failf("cannot connect to {}: {}", loop->server_name, loop->last_error());
        }
        pa_threaded_mainloop_wait(loop->ml);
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
    } st{loop.get(), {}, {}};
    Loop::Lock lock(loop->ml);
    loop->wait(pa_context_get_server_info(
        loop->ctx,
        [](pa_context*, const pa_server_info* i, void* ud) {
            auto* s = static_cast<State*>(ud);
            if (i) {
                s->inv.default_source = i->default_source_name ? i->default_source_name : "";
                s->inv.default_sink = i->default_sink_name ? i->default_sink_name : "";
            }
            signal_loop(s->loop->ml);
        },
        &st));
    loop->wait(pa_context_get_source_info_list(
        loop->ctx,
        [](pa_context*, const pa_source_info* i, int eol, void* ud) {
            auto* s = static_cast<State*>(ud);
            if (eol == 0 && i) {
                Source src;
                src.name = i->name ? i->name : "";
                src.description = i->description ? i->description : "";
                src.is_monitor = i->monitor_of_sink != PA_INVALID_INDEX;
                s->inv.sources.push_back(std::move(src));
            }
            signal_loop(s->loop->ml);
        },
        &st));
    if (!st.inv.default_sink.empty()) {
        loop->wait(pa_context_get_sink_info_by_name(
            loop->ctx, st.inv.default_sink.c_str(),
            [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
                auto* s = static_cast<State*>(ud);
                if (eol == 0 && i && i->monitor_source_name) s->inv.default_sink_monitor = i->monitor_source_name;
                signal_loop(s->loop->ml);
            },
            &st));
    }
    return st.inv;
}

// ---- the recording stream ---------------------------------------------------

struct Capture::Impl {
    CaptureSettings settings;
    capture::ClockRef clock;
    std::unique_ptr<Loop> loop;
    pa_stream* stream = nullptr;
    SampleClock stamps{kSampleRate};
    capture::AudioHandler on_buffer;
    capture::ErrorHandler on_error;
    bool reported = false;

    // What is ready now goes out as one buffer: a resampling source hands out
    // slivers of a few samples beside each block, and stamping the slivers
    // one by one would jitter them against each other.
    void read_available() {
        const size_t frame_bytes = sizeof(float) * settings.channels;
        std::vector<uint8_t> ready;
        for (;;) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
            if (!data) {  // a hole: samples the server lost
                deliver(std::move(ready));
                ready.clear();
                stamps.skip(bytes / frame_bytes);
            } else {
                ready.insert(ready.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes);
            }
            pa_stream_drop(stream);
        }
        deliver(std::move(ready));
    }

    void deliver(std::vector<uint8_t> bytes) {
        const size_t frames = bytes.size() / (sizeof(float) * settings.channels);
        if (frames == 0) return;
        pa_usec_t latency = 0;
        int negative = 0;
        int64_t latency_ns = 0;
        if (pa_stream_get_latency(stream, &latency, &negative) == 0 && !negative) {
            // A latency beyond 2 s is not believed: the stamp would jump.
            latency_ns = std::min<int64_t>(int64_t(latency) * 1000, 2'000'000'000);
        }
        auto s = stamps.stamp(clock->now_ns(), latency_ns, frames);
        auto pcm = std::make_shared<media::AudioBuffer>();
        pcm->format = media::AudioFormat::float_interleaved(settings.rate, settings.channels);
        pcm->frames = int64_t(frames);
        bytes.resize(frames * sizeof(float) * settings.channels);
        pcm->buffers.push_back(std::move(bytes));
        capture::AudioBuffer buf;
        buf.pts_ns = s.pts_ns;
        buf.discontinuity = s.discontinuity;
        buf.pcm = std::move(pcm);
        if (on_buffer) on_buffer(buf);
    }

    void state_changed() {
        pa_stream_state_t st = pa_stream_get_state(stream);
        if (st == PA_STREAM_FAILED && on_error && !reported) {
            reported = true;
            on_error(Error(fmt::format("recording from {} stopped: {}", describe(), loop->last_error())));
        }
        pa_threaded_mainloop_signal(loop->ml, 0);
    }

    std::string describe() const {
        return settings.source.empty() ? std::string("the default source") : "source " + settings.source;
    }
};

Capture::Capture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Capture::~Capture() { stop(); }

Result<std::unique_ptr<Capture>> Capture::open(CaptureSettings settings, const Server& server,
                                               capture::ClockRef clock) {
    auto impl = std::make_unique<Impl>();
    impl->settings = std::move(settings);
    impl->clock = std::move(clock);
    impl->stamps = SampleClock(impl->settings.rate);
    impl->loop = TRY(connect(server, "Virodada"));
    return std::unique_ptr<Capture>(new Capture(std::move(impl)));
}

Result<void> Capture::start(capture::AudioHandler on_buffer, capture::ErrorHandler on_error) {
    Impl& im = *impl_;
    Loop::Lock lock(im.loop->ml);
    if (im.stream) return fail("the recording stream is already running");
    im.on_buffer = std::move(on_buffer);
    im.on_error = std::move(on_error);
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, im.settings.rate, uint8_t(im.settings.channels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    im.stream = pa_stream_new(im.loop->ctx, im.settings.stream_name.c_str(), &spec, &map);
    if (!im.stream) return failf("cannot create a recording stream: {}", im.loop->last_error());
    pa_stream_set_state_callback(im.stream, [](pa_stream*, void* ud) { static_cast<Impl*>(ud)->state_changed(); },
                                 &im);
    pa_stream_set_read_callback(
        im.stream, [](pa_stream*, size_t, void* ud) { static_cast<Impl*>(ud)->read_available(); }, &im);
    // 10 ms fragments keep the stamps close to the clock.
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = uint32_t(pa_usec_to_bytes(10'000, &spec));
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                   PA_STREAM_INTERPOLATE_TIMING);
    const char* dev = im.settings.source.empty() ? nullptr : im.settings.source.c_str();
    if (pa_stream_connect_record(im.stream, dev, &attr, flags) < 0) {
        std::string why = im.loop->last_error();
        pa_stream_unref(im.stream);
        im.stream = nullptr;
        return failf("cannot record from {}: {}", im.describe(), why);
    }
    for (;;) {
        pa_stream_state_t st = pa_stream_get_state(im.stream);
        if (st == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(st)) {
            std::string why = im.loop->last_error();
            pa_stream_set_state_callback(im.stream, nullptr, nullptr);
            pa_stream_set_read_callback(im.stream, nullptr, nullptr);
            pa_stream_unref(im.stream);
            im.stream = nullptr;
            return failf("cannot record from {}: {}", im.describe(), why);
        }
        pa_threaded_mainloop_wait(im.loop->ml);
    }
    // The first latency report anchors every stamp: make it a measured one,
    // not the estimate a stream starts with.
    im.loop->wait(pa_stream_update_timing_info(
        im.stream, [](pa_stream*, int, void* ud) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ud), 0); },
        im.loop->ml));
    im.reported = false;
    return {};
}

void Capture::stop() {
    if (!impl_ || !impl_->loop) return;
    Impl& im = *impl_;
    Loop::Lock lock(im.loop->ml);
    if (!im.stream) return;
    pa_stream_set_state_callback(im.stream, nullptr, nullptr);
    pa_stream_set_read_callback(im.stream, nullptr, nullptr);
    pa_stream_disconnect(im.stream);
    pa_stream_unref(im.stream);
    im.stream = nullptr;
    // Callbacks run under this lock: none runs now, and none will for this stream.
}

// ---- the playback stream ----------------------------------------------------

struct Playback::Impl {
    std::unique_ptr<Loop> loop;
    pa_stream* stream = nullptr;
    std::vector<int16_t> pcm;
    size_t written = 0;  // bytes handed to the server
    bool done = true;

    void write_more(size_t wanted) {
        size_t total = pcm.size() * sizeof(int16_t);
        size_t n = std::min(wanted, total - written);
        if (n > 0) {
            pa_stream_write(stream, reinterpret_cast<const uint8_t*>(pcm.data()) + written, n, nullptr, 0,
                            PA_SEEK_RELATIVE);
            written += n;
        }
        if (written == total) {
            // Everything is queued: the drain answers once it has been played.
            pa_stream_set_write_callback(stream, nullptr, nullptr);
            pa_operation* op = pa_stream_drain(
                stream, [](pa_stream*, int, void* ud) { static_cast<Impl*>(ud)->done = true; }, this);
            if (op) pa_operation_unref(op);
            else done = true;
        }
    }

    void state_changed() {
        pa_stream_state_t st = pa_stream_get_state(stream);
        if (!PA_STREAM_IS_GOOD(st)) done = true;
        pa_threaded_mainloop_signal(loop->ml, 0);
    }

    // Lock held.
    void close_stream() {
        if (!stream) return;
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
        done = true;
    }
};

Playback::Playback(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Playback::~Playback() { stop(); }

Result<std::unique_ptr<Playback>> Playback::open(const Server& server) {
    auto impl = std::make_unique<Impl>();
    impl->loop = TRY(connect(server, "Virodada playback"));
    return std::unique_ptr<Playback>(new Playback(std::move(impl)));
}

Result<void> Playback::play(std::vector<int16_t> interleaved, uint32_t channels, uint32_t rate,
                            const std::string& sink) {
    Impl& im = *impl_;
    if (channels == 0 || channels > PA_CHANNELS_MAX || rate == 0) return fail("unsupported playback format");
    Loop::Lock lock(im.loop->ml);
    im.close_stream();
    im.pcm = std::move(interleaved);
    im.written = 0;
    im.done = false;
    pa_sample_spec spec{PA_SAMPLE_S16LE, rate, uint8_t(channels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    im.stream = pa_stream_new(im.loop->ctx, "Virodada microphone test", &spec, &map);
    if (!im.stream) {
        im.done = true;
        return failf("cannot create a playback stream: {}", im.loop->last_error());
    }
    pa_stream_set_state_callback(im.stream, [](pa_stream*, void* ud) { static_cast<Impl*>(ud)->state_changed(); },
                                 &im);
    pa_stream_set_write_callback(
        im.stream, [](pa_stream*, size_t n, void* ud) { static_cast<Impl*>(ud)->write_more(n); }, &im);
    if (pa_stream_connect_playback(im.stream, sink.empty() ? nullptr : sink.c_str(), nullptr,
                                   pa_stream_flags_t(0), nullptr, nullptr) < 0) {
        std::string why = im.loop->last_error();
        im.close_stream();
        return failf("cannot play to {}: {}", sink.empty() ? std::string("the default output") : sink, why);
    }
    for (;;) {
        pa_stream_state_t st = pa_stream_get_state(im.stream);
        if (st == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(st)) {
            std::string why = im.loop->last_error();
            im.close_stream();
            return failf("cannot play to {}: {}", sink.empty() ? std::string("the default output") : sink, why);
        }
        pa_threaded_mainloop_wait(im.loop->ml);
    }
    return {};
}

bool Playback::playing() const {
    Loop::Lock lock(impl_->loop->ml);
    return impl_->stream && !impl_->done;
}

void Playback::stop() {
    if (!impl_ || !impl_->loop) return;
    Loop::Lock lock(impl_->loop->ml);
    impl_->close_stream();
}

}  // namespace virodada::pulse
