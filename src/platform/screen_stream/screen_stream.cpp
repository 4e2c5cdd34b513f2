#include "platform/screen_stream/screen_stream.hpp"

#include <time.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/thread.hpp"

namespace virodada::screen {

namespace {

// Consecutive failed grabs after which the stream gives up and reports.
constexpr int kMaxGrabFailures = 30;

void add_ns(timespec& t, int64_t ns) {
    int64_t total = t.tv_nsec + ns;
    t.tv_sec += total / 1'000'000'000;
    t.tv_nsec = total % 1'000'000'000;
}

int64_t to_ns(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

x11::GrabSettings grab_settings(const ContentFilter& filter, const StreamConfig& config) {
    x11::GrabSettings g;
    capture::Rect r = config.source_rect.value_or(
        capture::Rect{0, 0, filter.display_frame.width, filter.display_frame.height});
    g.source = {filter.display_frame.x + r.x, filter.display_frame.y + r.y, r.width, r.height};
    g.out_width = config.width;
    g.out_height = config.height;
    g.scales_to_fit = config.scales_to_fit;
    g.shows_cursor = config.shows_cursor;
    g.excluded = filter.excluded_windows;
    // The consumer's queue plus the frame being delivered and the one being grabbed.
    g.max_frames_alive = std::max<uint32_t>(config.queue_depth, 1) + 2;
    return g;
}

struct Stream::Impl {
    Backend backend;
    capture::ErrorHandler on_stopped;
    std::atomic<bool> stop_reported{false};

    mutable std::mutex mu;  // config, filter, outputs
    StreamConfig config;
    ContentFilter filter;
    struct Output {
        OutputKind kind;
        capture::VideoHandler video;
        capture::AudioHandler audio;
    };
    std::map<OutputId, Output> outputs;
    OutputId next_id = 1;

    // Held while handlers run, so removing an output waits for a running call.
    std::mutex delivery_mu;

    std::unique_ptr<x11::Grabber> grabber;
    std::thread thread;
    std::atomic<bool> running{false};
    std::unique_ptr<capture::AudioSource> system_audio;
    std::unique_ptr<capture::AudioSource> microphone;
    std::optional<std::string> mic_device_open;

    std::atomic<uint64_t> delivered{0}, missed{0}, busy{0}, failures{0};

    void report(Error e) {
        if (stop_reported.exchange(true)) return;
        if (on_stopped) on_stopped(e);
    }

    void deliver_video(const capture::VideoFrame& f) {
        std::lock_guard d(delivery_mu);
        std::vector<capture::VideoHandler*> hs;
        {
            std::lock_guard lock(mu);
            for (auto& [id, o] : outputs) {
                if (o.kind == OutputKind::Screen) hs.push_back(&o.video);
            }
        }
        for (auto* h : hs) (*h)(f);
    }

    void deliver_audio(OutputKind kind, const capture::AudioBuffer& b) {
        std::lock_guard d(delivery_mu);
        std::vector<capture::AudioHandler*> hs;
        {
            std::lock_guard lock(mu);
            for (auto& [id, o] : outputs) {
                if (o.kind == kind) hs.push_back(&o.audio);
            }
        }
        for (auto* h : hs) (*h)(b);
    }

    void video_loop() {
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        int failed_in_row = 0;
        while (running.load()) {
            x11::GrabSettings gs;
            int64_t interval;
            {
                std::lock_guard lock(mu);
                gs = grab_settings(filter, config);
                interval = std::max<int64_t>(config.min_frame_interval_ns, 1'000'000);
            }
            auto frame = grabber->grab(gs, backend.clock->now_ns());
            if (frame) {
                failed_in_row = 0;
                delivered++;
                deliver_video(*frame);
            } else if (frame.error().kind() == "busy") {
                busy++;
            } else {
                failures++;
                if (++failed_in_row >= kMaxGrabFailures || frame.error().message().starts_with("lost")) {
                    running = false;
                    report(std::move(frame).error().add_context("screen capture stopped"));
                    return;
                }
            }
            add_ns(next, interval);
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (to_ns(now) > to_ns(next)) {
                // Behind: the frame times already passed are skipped, not caught up.
                int64_t behind = to_ns(now) - to_ns(next);
                int64_t skipped = behind / interval + 1;
                missed += uint64_t(skipped);
                add_ns(next, skipped * interval);
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
    }

    Result<std::unique_ptr<capture::AudioSource>> open_audio(OutputKind kind, const std::string& source,
                                                            const StreamConfig& c) {
        sound::CaptureSettings s;
        s.source = source;
        s.channels = c.channel_count;
        s.rate = c.sample_rate;
        s.stream_name = kind == OutputKind::Microphone ? "Virodada microphone" : "Virodada system audio";
        auto cap = TRY(backend.sound->open_capture(s, backend.clock));
        TRY(cap->start([this, kind](const capture::AudioBuffer& b) { deliver_audio(kind, b); },
                       [this](const Error& e) { report(e); }));
        return cap;
    }

    // A sound server without a microphone makes the monitor of an output its
    // default input: recording that would add what the speakers play a
    // second time and call it the microphone. A server that cannot be asked
    // is left to fail on the open itself.
    Result<void> check_default_input() {
        auto inv = backend.sound->inventory();
        if (!inv) return {};
        for (const auto& s : inv->sources) {
            if (s.name == inv->default_source && s.is_monitor) {
                return failf("the sound server has no microphone (its default input {} is what an output plays)",
                             s.name);
            }
        }
        return {};
    }

    // Opens and closes the sound sources so they match `c`.
    Result<void> sync_audio(const StreamConfig& c) {
        if (c.captures_audio && !system_audio) {
            auto inv = backend.sound->inventory();
            if (!inv) return std::unexpected(std::move(inv).error().add_context("system audio capture failed"));
            if (inv->default_sink_monitor.empty()) return fail("system audio capture failed: the sound server has no default output");
            auto cap = open_audio(OutputKind::SystemAudio, inv->default_sink_monitor, c);
            if (!cap) return std::unexpected(std::move(cap).error().add_context("system audio capture failed"));
            system_audio = std::move(*cap);
        } else if (!c.captures_audio && system_audio) {
            system_audio.reset();
        }
        std::optional<std::string> dev = c.microphone_device;
        if (dev && (dev->empty() || *dev == "default")) dev.reset();
        if (c.captures_microphone && (!microphone || mic_device_open != dev)) {
            microphone.reset();
            if (!dev) TRY_CTX(check_default_input(), "microphone capture failed");
            auto cap = open_audio(OutputKind::Microphone, dev.value_or(""), c);
            if (!cap) return std::unexpected(std::move(cap).error().add_context("microphone capture failed"));
            microphone = std::move(*cap);
            mic_device_open = dev;
        } else if (!c.captures_microphone && microphone) {
            microphone.reset();
        }
        return {};
    }
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Stream::~Stream() { (void)stop_capture(); }

Result<std::unique_ptr<Stream>> Stream::create(ContentFilter filter, StreamConfig config,
                                               capture::ErrorHandler on_stopped, Backend backend) {
    auto im = std::make_unique<Impl>();
    im->backend = std::move(backend);
    im->on_stopped = std::move(on_stopped);
    im->filter = std::move(filter);
    im->config = std::move(config);
    im->grabber = TRY(x11::Grabber::open(im->backend.x));
    return std::unique_ptr<Stream>(new Stream(std::move(im)));
}

StreamConfig Stream::configuration() const {
    std::lock_guard lock(impl_->mu);
    return impl_->config;
}

ContentFilter Stream::content_filter() const {
    std::lock_guard lock(impl_->mu);
    return impl_->filter;
}

Result<void> Stream::update_configuration(const StreamConfig& config) {
    if (config.source_rect && (config.source_rect->width < 1 || config.source_rect->height < 1)) {
        return fail("the source rectangle is empty");
    }
    if (impl_->running.load()) TRY(impl_->sync_audio(config));
    std::lock_guard lock(impl_->mu);
    impl_->config = config;
    return {};
}

Result<void> Stream::update_content_filter(const ContentFilter& filter) {
    if (filter.display_frame.width < 1 || filter.display_frame.height < 1) return fail("the display has no size");
    std::lock_guard lock(impl_->mu);
    impl_->filter = filter;
    return {};
}

Result<OutputId> Stream::add_screen_output(capture::VideoHandler handler) {
    if (!handler) return fail("no screen handler");
    std::lock_guard lock(impl_->mu);
    OutputId id = impl_->next_id++;
    impl_->outputs[id] = {OutputKind::Screen, std::move(handler), {}};
    return id;
}

Result<OutputId> Stream::add_audio_output(OutputKind kind, capture::AudioHandler handler) {
    if (!handler || kind == OutputKind::Screen) return fail("not an audio output");
    std::lock_guard lock(impl_->mu);
    OutputId id = impl_->next_id++;
    impl_->outputs[id] = {kind, {}, std::move(handler)};
    return id;
}

bool Stream::remove_output(OutputId id) {
    std::lock_guard d(impl_->delivery_mu);
    std::lock_guard lock(impl_->mu);
    return impl_->outputs.erase(id) > 0;
}

Result<void> Stream::start_capture() {
    Impl& im = *impl_;
    if (im.running.load()) return fail("the capture is already running");
    StreamConfig c = configuration();
    TRY(im.sync_audio(c));
    im.stop_reported = false;
    im.running = true;
    im.thread = spawn_named("virodada-screen", [&im] { im.video_loop(); });
    return {};
}

Result<void> Stream::stop_capture() {
    Impl& im = *impl_;
    im.running = false;
    if (im.thread.joinable()) im.thread.join();
    im.system_audio.reset();
    im.microphone.reset();
    im.mic_device_open.reset();
    return {};
}

bool Stream::capturing() const { return impl_->running.load(); }

Stats Stream::stats() const {
    return {impl_->delivered.load(), impl_->missed.load(), impl_->busy.load(), impl_->failures.load()};
}

Result<capture::VideoFrame> screenshot(const ContentFilter& filter, const StreamConfig& config,
                                       const Backend& backend) {
    auto grabber = TRY(x11::Grabber::open(backend.x));
    return grabber->grab(grab_settings(filter, config), backend.clock->now_ns());
}

}  // namespace virodada::screen
