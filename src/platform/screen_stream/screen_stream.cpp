#include "platform/screen_stream/screen_stream.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <libyuv/scale_argb.h>

#include "base/thread.hpp"
#include "platform/sound/microphone.hpp"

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

// Pixels a frame shares, counted while a consumer holds the frame.
struct Held {
    std::shared_ptr<const void> pixels;
    std::shared_ptr<std::atomic<size_t>> alive;
    Held(std::shared_ptr<const void> p, std::shared_ptr<std::atomic<size_t>> a)
        : pixels(std::move(p)), alive(std::move(a)) {
        ++*alive;
    }
    ~Held() { --*alive; }
};

// The frame of one picture of the shared monitor under the filter and
// configuration: the source rectangle (display points, mapped onto the
// picture's pixels) cropped out and scaled as the X11 grabber does.
Result<capture::VideoFrame> frame_of_picture(const pipewire::Picture& pic, const ContentFilter& filter,
                                             const StreamConfig& config, int64_t pts_ns,
                                             const std::shared_ptr<std::atomic<size_t>>& alive) {
    const capture::Rect& df = filter.display_frame;
    double kx = df.width > 0 ? pic.width / df.width : 1.0;
    double ky = df.height > 0 ? pic.height / df.height : 1.0;
    capture::Rect r = config.source_rect.value_or(capture::Rect{0, 0, pic.width / kx, pic.height / ky});
    int w = std::min(int(std::lround(r.width * kx)), int(pic.width));
    int h = std::min(int(std::lround(r.height * ky)), int(pic.height));
    if (w < 1 || h < 1) return fail("the capture area is empty");
    // An area reaching past the monitor is moved back onto it.
    int x = std::clamp(int(std::lround(r.x * kx)), 0, int(pic.width) - w);
    int y = std::clamp(int(std::lround(r.y * ky)), 0, int(pic.height) - h);
    uint32_t ow = config.width ? config.width : uint32_t(w);
    uint32_t oh = config.height ? config.height : uint32_t(h);

    capture::VideoFrame f;
    f.pts_ns = pts_ns;
    f.screen_rect = capture::Rect{df.x + x / kx, df.y + y / ky, w / kx, h / ky};
    f.width = ow;
    f.height = oh;
    const uint8_t* src = pic.data + size_t(y) * pic.stride + size_t(x) * 4;
    if (ow == uint32_t(w) && oh == uint32_t(h)) {
        // The picture's own pixels: held pictures are never written again.
        f.stride = pic.stride;
        f.data = src;
        f.storage = std::make_shared<Held>(pic.storage, alive);
        return f;
    }
    f.stride = ow * 4;
    auto out = std::make_shared<std::vector<uint8_t>>(size_t(f.stride) * oh, 0);
    // The fitted picture: the whole output, or (keeping the aspect ratio)
    // the largest centred rectangle of the source's shape.
    uint32_t fw = ow, fh = oh;
    if (config.scales_to_fit) {
        double k = std::min(double(ow) / w, double(oh) / h);
        fw = std::clamp<uint32_t>(uint32_t(std::lround(w * k)), 1, ow);
        fh = std::clamp<uint32_t>(uint32_t(std::lround(h * k)), 1, oh);
    }
    uint32_t ox = (ow - fw) / 2, oy = (oh - fh) / 2;
    if (libyuv::ARGBScale(src, int(pic.stride), w, h, out->data() + size_t(oy) * f.stride + size_t(ox) * 4,
                          int(f.stride), int(fw), int(fh), libyuv::kFilterBilinear) != 0) {
        return fail("cannot scale the picture");
    }
    f.data = out->data();
    f.storage = std::make_shared<Held>(std::move(out), alive);
    return f;
}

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

// What a sound source has done since it was opened, told from the sound
// server client's thread.
struct SoundStart {
    std::mutex mu;
    std::condition_variable changed;
    std::atomic<bool> delivered{false};
    std::atomic<bool> lost{false};

    void mark(std::atomic<bool>& what) {
        if (what.load(std::memory_order_acquire)) return;
        {
            std::lock_guard lock(mu);
            what.store(true, std::memory_order_release);
        }
        changed.notify_all();
    }
    // Until it delivered (or was lost, which no wait mends), at most till `until`.
    void wait_until(std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(mu);
        changed.wait_until(lock, until, [&] { return delivered.load() || lost.load(); });
    }
};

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
    // Pictures of a monitor the desktop shares, in place of the grabber.
    std::mutex share_mu;
    std::optional<Error> share_end;
    std::shared_ptr<std::atomic<size_t>> frames_alive = std::make_shared<std::atomic<size_t>>(0);
    std::unique_ptr<pipewire::PictureStream> pictures;
    std::thread thread;
    std::atomic<bool> running{false};
    std::unique_ptr<capture::AudioSource> system_audio;
    std::unique_ptr<capture::AudioSource> microphone;
    std::shared_ptr<SoundStart> system_start, microphone_start;
    std::optional<std::string> mic_device_open;
    // A sound server that did not answer in time (or a wait that was
    // interrupted): until the capture has started, every other source is
    // refused at once with this, so a take does not wait on it again and
    // again.
    std::optional<Error> unanswered;
    // The opener of open_sound_behind. Its own thread opens through the
    // calls that wait for it, and never reads this: its starter may still be
    // assigning it.
    std::thread opener;
    static inline thread_local bool on_opener = false;
    std::future<void> opener_done;
    std::shared_ptr<std::atomic<bool>> opener_stop = std::make_shared<std::atomic<bool>>(false);

    std::atomic<uint64_t> delivered{0}, missed{0}, busy{0}, failures{0};

    std::mutex notes_mu;
    std::vector<SoundNote> notes;
    void note(SoundNote n) {
        std::lock_guard lock(notes_mu);
        notes.push_back(std::move(n));
    }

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
            ContentFilter f;
            StreamConfig c;
            int64_t interval;
            {
                std::lock_guard lock(mu);
                if (pictures) {
                    f = filter;
                    c = config;
                } else {
                    gs = grab_settings(filter, config);
                }
                interval = std::max<int64_t>(config.min_frame_interval_ns, 1'000'000);
            }
            std::optional<Result<capture::VideoFrame>> taken;
            if (pictures) {
                if (auto ended = share_ended()) {
                    running = false;
                    report(std::move(*ended));
                    return;
                }
                taken = take_picture(f, c);
            } else {
                taken = grabber->grab(gs, backend.clock->now_ns());
            }
            if (!taken) {
                // No picture from the desktop yet: nothing to show this time.
            } else if (auto& frame = *taken) {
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

    std::optional<Error> share_ended() {
        std::lock_guard lock(share_mu);
        return share_end;
    }

    // The newest picture the desktop sent, as this tick's frame; none before
    // the first picture.
    std::optional<Result<capture::VideoFrame>> take_picture(const ContentFilter& f, const StreamConfig& c) {
        pictures->set_draws_cursor(c.shows_cursor);
        auto pic = pictures->latest();
        if (!pic) return std::nullopt;
        // The consumer's queue plus the frame being delivered and the one being made.
        if (frames_alive->load() >= std::max<uint32_t>(c.queue_depth, 1) + 2) {
            return Result<capture::VideoFrame>(
                std::unexpected(Error("every frame buffer is still in use").with_kind("busy")));
        }
        return frame_of_picture(*pic, f, c, backend.clock->now_ns(), frames_alive);
    }

    // Waits for the opener, interrupting it when this thread is interrupted.
    void settle_opener() {
        if (on_opener || !opener.joinable()) return;
        while (opener_done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            if (sound::interrupted()) opener_stop->store(true);
        }
        opener.join();
    }

    // What the server said, remembered when it said nothing in time.
    template <class T>
    Result<T> heard(Result<T> r) {
        if (!r && (r.error().kind() == sound::kNoAnswer || r.error().kind() == sound::kInterrupted) && !unanswered)
            unanswered = r.error();
        return r;
    }
    Result<void> still_answering() const {
        if (unanswered) return std::unexpected(*unanswered);
        return {};
    }

    // A source that fails before the capture runs is only marked: the start
    // opens it again, and says so if that fails too. A microphone moved to
    // what an output plays stops delivering; the take goes on without it.
    Result<std::unique_ptr<capture::AudioSource>> open_audio(OutputKind kind, const std::string& source,
                                                            const StreamConfig& c,
                                                            const std::shared_ptr<SoundStart>& started) {
        sound::CaptureSettings s;
        s.source = source;
        s.channels = c.channel_count;
        s.rate = c.sample_rate;
        s.stream_name = kind == OutputKind::Microphone ? "Virodada microphone" : "Virodada system audio";
        TRY(still_answering());
        auto cap = TRY(heard(kind == OutputKind::Microphone ? sound::open_microphone(*backend.sound, s, backend.clock)
                                                            : backend.sound->open_capture(s, backend.clock)));
        TRY(heard(cap->start(
            [this, kind, started](const capture::AudioBuffer& b) {
                started->mark(started->delivered);
                if (b.reconnected) note({kind, true, backend.clock->now_ns(), {}});
                deliver_audio(kind, b);
            },
            [this, kind, started](const Error& e) {
                // Running, a source whose server went away waits for it to
                // come back; otherwise the start opens it again, or says why not.
                if (e.kind() == sound::kServerGone && running.load()) {
                    note({kind, false, backend.clock->now_ns(), e.message()});
                    return;
                }
                started->mark(started->lost);
                if (running.load() && e.kind() != sound::kMovedToMonitor) report(e);
            })));
        return cap;
    }

    // Opens and closes the sound sources so they match `c`.
    Result<void> sync_audio(const StreamConfig& c) {
        if (system_audio && system_start->lost.load()) system_audio.reset();
        if (microphone && microphone_start->lost.load()) microphone.reset();
        if (c.captures_audio && !system_audio) {
            if (auto asked = still_answering(); !asked)
                return std::unexpected(std::move(asked).error().add_context("system audio capture failed"));
            auto inv = heard(backend.sound->inventory());
            if (!inv) return std::unexpected(std::move(inv).error().add_context("system audio capture failed"));
            if (inv->default_sink_monitor.empty()) return fail("system audio capture failed: the sound server has no default output");
            auto started = std::make_shared<SoundStart>();
            auto cap = open_audio(OutputKind::SystemAudio, inv->default_sink_monitor, c, started);
            if (!cap) return std::unexpected(std::move(cap).error().add_context("system audio capture failed"));
            system_audio = std::move(*cap);
            system_start = std::move(started);
        } else if (!c.captures_audio && system_audio) {
            system_audio.reset();
        }
        std::optional<std::string> dev = c.microphone_device;
        if (dev && (dev->empty() || *dev == "default")) dev.reset();
        if (c.captures_microphone && (!microphone || mic_device_open != dev)) {
            microphone.reset();
            auto started = std::make_shared<SoundStart>();
            auto cap = open_audio(OutputKind::Microphone, dev.value_or(""), c, started);
            if (!cap) return std::unexpected(std::move(cap).error().add_context("microphone capture failed"));
            microphone = std::move(*cap);
            microphone_start = std::move(started);
            mic_device_open = dev;
        } else if (!c.captures_microphone && microphone) {
            microphone.reset();
        }
        return {};
    }
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Stream::~Stream() {
    impl_->opener_stop->store(true);
    (void)stop_capture();
}

Result<std::unique_ptr<Stream>> Stream::create(ContentFilter filter, StreamConfig config,
                                               capture::ErrorHandler on_stopped, Backend backend) {
    auto im = std::make_unique<Impl>();
    im->backend = std::move(backend);
    im->on_stopped = std::move(on_stopped);
    im->filter = std::move(filter);
    im->config = std::move(config);
    if (im->backend.pipewire) {
        pipewire::Target target = *im->backend.pipewire;
        im->backend.pipewire->fd = -1;  // the picture stream owns it from here
        Impl* raw = im.get();
        const int64_t interval = std::max<int64_t>(im->config.min_frame_interval_ns, 1'000'000);
        const auto fps = uint32_t(std::max<int64_t>(1, (1'000'000'000 + interval - 1) / interval));
        im->pictures = TRY(pipewire::PictureStream::open(target, {.draws_cursor = im->config.shows_cursor, .max_fps = fps},
                                                         [raw](const Error& e) {
                                                             std::lock_guard lock(raw->share_mu);
                                                             if (!raw->share_end) raw->share_end = e;
                                                         }));
    } else {
        im->grabber = TRY(x11::Grabber::open(im->backend.x));
    }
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
    if (impl_->running.load()) {
        impl_->settle_opener();
        TRY(impl_->sync_audio(config));
    }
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
    if (im.pictures) {
        if (auto ended = im.share_ended()) return std::unexpected(std::move(*ended));
    }
    StreamConfig c = configuration();
    im.settle_opener();
    TRY(im.sync_audio(c));
    // Running, the sources are asked afresh when they change.
    im.unanswered.reset();
    im.stop_reported = false;
    im.running = true;
    im.thread = spawn_named("virodada-screen", [&im] { im.video_loop(); });
    return {};
}

Result<void> Stream::stop_capture() {
    Impl& im = *impl_;
    im.running = false;
    if (im.thread.joinable()) im.thread.join();
    im.settle_opener();
    im.system_audio.reset();
    im.microphone.reset();
    im.mic_device_open.reset();
    return {};
}

Result<void> Stream::pause_capture() {
    Impl& im = *impl_;
    im.running = false;
    if (im.thread.joinable()) im.thread.join();
    im.settle_opener();
    return {};
}

Result<void> Stream::open_sound(const StreamConfig& config) {
    if (impl_->running.load()) return fail("the capture is already running");
    impl_->settle_opener();
    return impl_->sync_audio(config);
}

void Stream::open_sound_behind(std::function<void()> open) {
    Impl& im = *impl_;
    im.settle_opener();
    im.opener_stop->store(false);
    std::promise<void> finished;
    im.opener_done = finished.get_future();
    im.opener = spawn_named("virodada-sound-open", [stop = im.opener_stop, open = std::move(open),
                                                    finished = std::move(finished)]() mutable {
        // Said done on every way out, so no one waits for it in vain.
        struct Done {
            std::promise<void> p;
            ~Done() { p.set_value(); }
        } done{std::move(finished)};
        Impl::on_opener = true;
        sound::InterruptScope scope([stop] { return stop->load(); });
        open();
    });
}

void Stream::await_sound(std::chrono::milliseconds limit) const {
    impl_->settle_opener();
    const auto until = std::chrono::steady_clock::now() + limit;
    if (impl_->system_audio) impl_->system_start->wait_until(until);
    if (impl_->microphone) impl_->microphone_start->wait_until(until);
}

bool Stream::capturing() const { return impl_->running.load(); }

Result<std::pair<uint32_t, uint32_t>> Stream::first_picture(std::chrono::milliseconds timeout) const {
    if (!impl_->pictures) return fail("the X server's capture has no first picture to wait for");
    auto pic = TRY(impl_->pictures->wait_for_picture(0, timeout));
    return std::pair{pic->width, pic->height};
}

std::vector<SoundNote> Stream::take_sound_notes() {
    std::lock_guard lock(impl_->notes_mu);
    return std::exchange(impl_->notes, {});
}

Stats Stream::stats() const {
    return {impl_->delivered.load(), impl_->missed.load(), impl_->busy.load(), impl_->failures.load()};
}

Result<capture::VideoFrame> screenshot(const ContentFilter& filter, const StreamConfig& config,
                                       const Backend& backend) {
    if (backend.pipewire) {
        // The desktop's stream can be opened once; its pictures come through
        // a running capture.
        return std::unexpected(
            Error("a single picture cannot be taken of a screen the desktop shares; take it from the running capture")
                .with_kind("unsupported"));
    }
    auto grabber = TRY(x11::Grabber::open(backend.x));
    return grabber->grab(grab_settings(filter, config), backend.clock->now_ns());
}

}  // namespace virodada::screen
