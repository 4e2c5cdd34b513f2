// A flash on the X display and a beep into the sound server at the same
// moments, about once a second, for bench/sync/run to record: the display is
// covered by a black window that turns white for 100 ms while a 100-ms
// 1 kHz beep plays. The beep is written into a playback stream without a
// break (silence between beeps), and its flash is shown when the server
// says the beep's first sample plays: the stream's latency, asked as each
// piece is written. The beeps come a tenth of a 30-fps picture more than a
// second apart, so that the flashes fall at every point of a picture's
// interval in turn, and a minute of them reads the flash finer than one
// picture.
//
//   sync_source SECONDS [SINK]   (DISPLAY and the default sound server)

#include <X11/Xlib.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kPiece = 240;  // 5 ms a write
constexpr int kBeep = kRate / 10;
constexpr int kPeriod = kRate + kRate / 300;
using Clock = std::chrono::steady_clock;

// Shows the flashes at the moments it is given, on a thread of its own.
class Flasher {
public:
    explicit Flasher(Display* d) : display_(d) {
        const int screen = DefaultScreen(d);
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = BlackPixel(d, screen);
        window_ = XCreateWindow(d, RootWindow(d, screen), 0, 0, unsigned(DisplayWidth(d, screen)),
                                unsigned(DisplayHeight(d, screen)), 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixel, &a);
        XMapRaised(d, window_);
        XSync(d, False);
        black_ = BlackPixel(d, screen);
        white_ = WhitePixel(d, screen);
        thread_ = std::thread([this] { run(); });
    }
    ~Flasher() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void at(Clock::time_point t) {
        {
            std::lock_guard lock(mu_);
            due_.push_back(t);
        }
        changed_.notify_all();
    }

private:
    void show(unsigned long pixel) {
        XSetWindowBackground(display_, window_, pixel);
        XClearWindow(display_, window_);
        XSync(display_, False);
    }
    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || !due_.empty(); });
            if (stop_) return;
            const auto t = due_.front();
            due_.pop_front();
            lock.unlock();
            std::this_thread::sleep_until(t);
            show(white_);
            std::this_thread::sleep_until(t + std::chrono::milliseconds(100));
            show(black_);
            lock.lock();
        }
    }
    Display* display_;
    Window window_;
    unsigned long black_, white_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<Clock::time_point> due_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: sync_source SECONDS [SINK]\n");
        return 2;
    }
    const long total = std::atol(argv[1]) * kRate;
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "sync_source: no X display\n");
        return 1;
    }
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
    // A short buffer, so that the latency asked is the sink's, not ours.
    pa_buffer_attr attr{uint32_t(-1), uint32_t(4 * kPiece * sizeof(float)), uint32_t(-1), uint32_t(-1), uint32_t(-1)};
    int error = 0;
    pa_simple* out = pa_simple_new(nullptr, "sync_source", PA_STREAM_PLAYBACK, argc > 2 ? argv[2] : nullptr,
                                   "flash and beep", &spec, nullptr, &attr, &error);
    if (!out) {
        std::fprintf(stderr, "sync_source: %s\n", pa_strerror(error));
        return 1;
    }
    Flasher flasher(display);
    std::vector<float> piece(kPiece);
    for (long at = 0; at < total; at += kPiece) {
        long onset = -1;
        for (int i = 0; i < kPiece; ++i) {
            const long n = (at + i) % kPeriod;
            if (n == 0) onset = i;
            piece[size_t(i)] = n < kBeep ? 0.5f * float(std::sin(2 * std::numbers::pi * 1000.0 * double(n) / kRate)) : 0.0f;
        }
        if (pa_simple_write(out, piece.data(), piece.size() * sizeof(float), &error) < 0) {
            std::fprintf(stderr, "sync_source: %s\n", pa_strerror(error));
            return 1;
        }
        if (onset >= 0 && at > 0) {
            // The last sample written plays after the latency; the onset
            // that much earlier.
            const pa_usec_t latency = pa_simple_get_latency(out, &error);
            const auto before = std::chrono::microseconds((kPiece - onset) * 1'000'000L / kRate);
            flasher.at(Clock::now() + std::chrono::microseconds(latency) - before);
        }
    }
    pa_simple_drain(out, &error);
    pa_simple_free(out);
    return 0;
}
