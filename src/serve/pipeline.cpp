/*
 * Runs one stream from a display, or from a generated pattern, to standard output as H.264.
 * run_stream_pipeline() checks the options, sends the display bounds to the indicator, waits at
 * the gate, starts the capture on the main thread and then polls until a stop or a failure. Both
 * picture sources call the same FrameHandler, which encodes and writes on the caller's thread. It
 * has no way to return an error, so it leaves the text in a shared FailureSlot, which the polling
 * loop empties.
 */
#include "serve/pipeline.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/sys/sys.hpp"
#include "base/thread.hpp"
#include "linux_rt/linux_rt.hpp"
#include "native/serve_encoder/encoder.hpp"
#include "portal/portal.hpp"
#include "presence/presence.hpp"

namespace virodada::serve {

namespace {

using namespace std::chrono_literals;

// Pause between two looks at the stop flag and the failure slots, so it bounds how late either is
// noticed.
constexpr auto kPoll = 30ms;
// How often the windows painted out of the picture are looked up again, so
// windows opened after the start (the indicator's own) stay out.
constexpr auto kFilterRefresh = 500ms;

// The last failure of the frame handler; a newer one replaces an older one.
class FailureSlot {
public:
    void store(std::string text) {
        std::lock_guard lock(mu_);
        text_ = std::move(text);
    }
    std::optional<std::string> take() {
        std::lock_guard lock(mu_);
        // Emptying the slot while reading it hands each stored failure over once.
        return std::exchange(text_, std::nullopt);
    }

private:
    std::mutex mu_;
    std::optional<std::string> text_;
};

std::mutex& stdout_mutex() {
    static std::mutex mu;
    return mu;
}

// Encodes complete pictures and writes each access unit out whole.
struct FrameHandler {
    std::mutex mu;
    std::unique_ptr<media::AnnexbEncoder> encoder;
    std::shared_ptr<FailureSlot> failures;

    void operator()(const capture::VideoFrame& f) {
        if (!f.complete) return;
        // One picture at a time goes through the encoder. The sink takes the output lock while
        // this one is held, so the order is this lock first, then output.
        std::lock_guard lock(mu);
        auto sink = [](std::span<const uint8_t> unit) -> Result<void> {
            std::lock_guard out(stdout_mutex());
            return context(sys::write_all(STDOUT_FILENO, std::as_bytes(unit)), "write H.264 stream");
        };
        Result<void> r = !f.data ? fail("missing screen pixels") : encoder->encode(f.data, f.stride, sink);
        if (!r) failures->store(r.error().to_string());
    }
};

// A moving picture in place of the screen, for tests and machines without
// one to spare.
class TestPattern {
public:
    // A rate of 0 counts as 1, which avoids dividing by zero; 30 gives an interval of 33,333,333
    // ns.
    TestPattern(Size size, uint32_t fps, std::shared_ptr<FrameHandler> handler)
        : size_(size), interval_(std::chrono::nanoseconds(1'000'000'000 / std::max<uint32_t>(fps, 1))),
          handler_(std::move(handler)) {}
    ~TestPattern() { stop(); }

    void start() {
        // Set before the thread starts, or run() could see false and return at once.
        running_ = true;
        thread_ = spawn_named("virodada-serve-pattern", [this] { run(); });
    }
    void stop() {
        running_ = false;
        // This may wait about a frame interval, as run() looks at the flag only after its sleep.
        // The destructor calls stop() again, which then has nothing to join.
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        std::vector<uint8_t> pixels(size_t(size_.width) * size_.height * 4);
        auto next = std::chrono::steady_clock::now();
        for (uint64_t n = 0; running_; ++n) {
            for (uint32_t y = 0; y < size_.height; ++y) {
                uint8_t* row = pixels.data() + size_t(y) * size_.width * 4;
                for (uint32_t x = 0; x < size_.width; ++x) {
                    // Squares of 32 pixels slide left by 4 pixels per picture: the top left pixel
                    // is 40 at n = 0 and turns 200 at n = 8, when 32 / 32 is 1.
                    uint8_t band = uint8_t(((x + n * 4) / 32 + y / 32) % 2 ? 200 : 40);
                    row[x * 4 + 0] = band;
                    row[x * 4 + 1] = uint8_t(x * 255 / size_.width);
                    row[x * 4 + 2] = uint8_t(y * 255 / size_.height);
                    row[x * 4 + 3] = 255;
                }
            }
            capture::VideoFrame f;
            f.width = size_.width;
            f.height = size_.height;
            f.stride = size_.width * 4;
            f.data = pixels.data();
            (*handler_)(f);
            // The next time is counted from the schedule, not from now, so the time spent encoding
            // does not add to the interval.
            next += interval_;
            std::this_thread::sleep_until(next);
        }
    }

    Size size_;
    std::chrono::nanoseconds interval_;
    std::shared_ptr<FrameHandler> handler_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

// After a successful start exactly one of grant and pattern is set. The pattern and the failure
// slot sit behind pointers, so this struct can be moved while the running thread and handler keep
// using them.
struct Capture {
    std::optional<portal::Grant> grant;
    std::unique_ptr<TestPattern> pattern;
    std::shared_ptr<FailureSlot> failures = std::make_shared<FailureSlot>();
    Size size;
};

Result<Capture> start_capture(const StreamOptions& o, const displays::Display& display) {
    // A stop may have been asked for while the caller waited at the gate.
    if (stop_serve().load()) return fail("Sharing stopped before capture started");
    TRY(capture_allowed());
    Capture c;
    c.size = capture_size(display.width, display.height, o.max_size);
    auto handler = std::make_shared<FrameHandler>();
    handler->failures = c.failures;
    handler->encoder = TRY(media::AnnexbEncoder::open(c.size.width, c.size.height, o.fps));
    if (o.test_pattern) {
        c.pattern = std::make_unique<TestPattern>(c.size, o.fps, handler);
        c.pattern->start();
        return c;
    }
    // A shared computer's screen is the X server's; a Wayland desktop is not
    // shared through its portal, where nobody may be there to answer.
    portal::Grant g = TRY(portal::grant_x11_display(display.id));
    screen::StreamConfig config = g.config;
    config.width = c.size.width;
    config.height = c.size.height;
    config.min_frame_interval_ns = o.fps > 0 ? 1'000'000'000 / int64_t(o.fps) : 0;
    // The size and the handler are in place before start_capture(), so the first picture finds
    // both.
    TRY_CTX(g.stream->update_configuration(config), "configure sharing");
    TRY_CTX(g.stream->add_screen_output([handler](const capture::VideoFrame& f) { (*handler)(f); }),
            "attach sharing encoder");
    TRY_CTX(g.stream->start_capture(), "start sharing");
    c.grant = std::move(g);
    return c;
}

Result<void> stop_capture(Capture& c) {
    if (c.pattern) c.pattern->stop();
    if (c.grant) TRY_CTX(c.grant->stream->stop_capture(), "stop sharing");
    return {};
}

// The windows of ours that appeared since the start are painted out too.
void refresh_filter(Capture& c) {
    if (!c.grant) return;
    auto content = x11::content();
    // Without a window list, or with the display gone from it, the earlier filter stays in force.
    if (!content) return;
    const x11::Monitor* m = portal::find_display(*content, c.grant->display_id);
    if (!m) return;
    screen::ContentFilter f = portal::filter_display(*content, *m, int(::getpid()));
    if (f.excluded_windows != c.grant->stream->content_filter().excluded_windows) {
        (void)c.grant->stream->update_content_filter(f);
    }
}

}  // namespace

std::vector<displays::Display> sorted_displays() {
    auto list = displays::list();
    // The display option is used as an index into this order, not as an id, so sorting keeps a
    // number on the same display whatever order list() returns.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return list;
}

Result<void> run_stream_pipeline(const StreamOptions& o, std::optional<PresenceChannel::Sender> presence,
                                 GateRef gate, bool require_parts) {
    install_signal_handlers();
    TRY(capture_allowed());
    if (o.encoder) return fail("This computer uses its built-in libx264 encoder");
    auto list = linux_rt::on_main([] { return sorted_displays(); });
    if (o.display >= list.size()) return fail("Shared display is unavailable");
    const displays::Display display = list[size_t(o.display)];
    // Written as negations so that NaN is refused too.
    if (!(display.width > 1) || !(display.height > 1)) {
        return fail("Cannot share without display bounds for the recording indicator");
    }
    // The bounds go out before the gate is waited on, and a closed channel ends the run before any
    // capture starts.
    if (presence && !presence->send(DisplayBounds{display.x, display.y, display.width, display.height})) {
        return fail("send display bounds to the recording indicator: channel closed");
    }
    if (gate) TRY(gate->wait(require_parts));
    Capture capture = TRY(linux_rt::on_main([&] { return start_capture(o, display); }));
    // Sent only once capture has started, with the scaled and evened size that is really encoded.
    presence::write_to_host(presence::serve_to_host::Started{capture.size.width, capture.size.height, o.fps,
                                                              std::string(kEncoderName)});
    std::optional<std::string> failed;
    auto next_refresh = std::chrono::steady_clock::now();
    for (;;) {
        // The stop flag is looked at first, so a failure waiting at the same moment is not
        // reported.
        if (stop_serve().load()) break;
        if ((failed = capture.failures->take())) break;
        if (capture.grant && (failed = capture.grant->error->take())) break;
        if (std::chrono::steady_clock::now() >= next_refresh) {
            linux_rt::on_main([&] { refresh_filter(capture); });
            next_refresh += kFilterRefresh;
        }
        std::this_thread::sleep_for(kPoll);
    }
    // Capture is stopped before any failure is returned, and the failure that ended the loop
    // outranks one from stopping.
    auto stopped = linux_rt::on_main([&] { return stop_capture(capture); });
    if (failed) return fail(*failed);
    return stopped;
}

}  // namespace virodada::serve
