// `virodada serve` against FFmpeg's x11grab into libx264 (zerolatency) in
// the same run: both capture the same X display at the same size and rate
// for the same time and write raw H.264 to a pipe; the CPU seconds each
// spends are printed with their ratio (goal: at most 1.0). Then the serve
// pipeline (the same capture and encoder) runs in this process to time each
// frame from its capture instant to its access unit written out (goal: p99
// at most 50 ms). Fails when serve sent no picture, FFmpeg wrote nothing or
// the pipeline timed no frame.
//
//   serve_bench [seconds] [fps] [WxH]      (DISPLAY names the X server)
//   (VIRODADA_BENCH_SMOKE=1: 3 s of 640 × 360 from serve's first picture,
//   and as long for the latency)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sys/child.hpp"
#include "base/sys/sys.hpp"
#include "bench/common/smoke.hpp"
#include "native/serve_encoder/encoder.hpp"
#include "platform/screen_stream/screen_stream.hpp"

using namespace virodada;

namespace {

double cpu_seconds(const rusage& r) {
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

struct Run {
    double cpu = 0;
    uint64_t bytes = 0;
    uint64_t units = 0;  // access unit delimiters seen
};

// Runs a program for `seconds`, reading its standard output; its CPU time
// comes from the children's usage once it is reaped. With `from_output`
// the seconds count from its first output (within a minute), as the short
// run counts them: the sanitizer build's serve takes seconds to begin.
Run run_child(const std::vector<std::string>& argv, int seconds, int stop_signal, bool from_output = false) {
    Run r;
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    auto child = sys::Child::start(argv, {.in = sys::Stdio::pipe(), .out = sys::Stdio::pipe(), .err = sys::Stdio::null()});
    if (!child) {
        std::fprintf(stderr, "serve_bench: %s\n", child.error().to_string().c_str());
        std::exit(1);
    }
    std::promise<void> output;
    auto first_output = output.get_future();
    std::thread reader([&] {
        bool told = false;
        std::vector<std::byte> buf(1 << 16);
        // The last five bytes: a start code and the delimiter's NAL type.
        uint64_t window = ~uint64_t(0);
        for (;;) {
            auto n = sys::read(child->stdout_pipe().get(), buf);
            if (!n || *n == 0) {
                if (!told) output.set_value();
                return;
            }
            if (!told) output.set_value(), told = true;
            r.bytes += *n;
            for (size_t i = 0; i < *n; ++i) {
                window = ((window << 8) | uint8_t(buf[i])) & 0xFF'FFFF'FFFF;
                if (window == 0x00'0000'0109) r.units++;
            }
        }
    });
    if (from_output) first_output.wait_for(std::chrono::minutes(1));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    if (stop_signal) (void)child->signal(stop_signal);
    (void)child->wait();
    reader.join();
    getrusage(RUSAGE_CHILDREN, &after);
    r.cpu = cpu_seconds(after) - cpu_seconds(before);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = vd_bench::smoke();
    int seconds = argc > 1 ? vd_bench::count_arg("serve_bench", "the seconds", argv[1]) : smoke ? 3 : 30;
    int fps = argc > 2 ? vd_bench::count_arg("serve_bench", "the pictures a second", argv[2]) : 30;
    unsigned w = smoke ? 640 : 1920, h = smoke ? 360 : 1080;
    if (argc > 3) std::sscanf(argv[3], "%ux%u", &w, &h);
    const char* display = std::getenv("DISPLAY");
    if (!display) {
        std::fprintf(stderr, "serve_bench: DISPLAY is not set\n");
        return 2;
    }
    std::string virodada = std::string(VD_BUILD_DIR) + "/src/main/virodada";

    Run ours = run_child({virodada, "serve", "--display", "0", "--fps", std::to_string(fps)}, seconds, SIGTERM, smoke);
    std::string size = std::to_string(w) + "x" + std::to_string(h);
    Run peer = run_child({"ffmpeg", "-v", "error", "-nostdin", "-f", "x11grab", "-framerate", std::to_string(fps),
                          "-video_size", size, "-i", display, "-t", std::to_string(seconds), "-c:v", "libx264",
                          "-tune", "zerolatency", "-f", "h264", "-"},
                         seconds + 2, 0);
    std::printf("serve    %dx%u@%d %ds: cpu %.2f s, %llu access units, %.1f MB\n", int(w), h, fps, seconds, ours.cpu,
                (unsigned long long)ours.units, ours.bytes / 1e6);
    std::printf("x11grab  %dx%u@%d %ds: cpu %.2f s, %.1f MB\n", int(w), h, fps, seconds, peer.cpu, peer.bytes / 1e6);
    std::printf("cpu ratio serve / x11grab+libx264: %.2f (goal <= 1.0)\n", peer.cpu > 0 ? ours.cpu / peer.cpu : 0.0);
    vd_bench::Measured measured("serve_bench");
    measured(ours.units > 0 && ours.cpu > 0, "a picture from serve");
    measured(peer.bytes > 0 && peer.cpu > 0, "a picture from FFmpeg");

    // Capture instant to access unit written, through the same stream and
    // encoder serve runs.
    screen::ContentFilter filter{"bench", {0, 0, double(w), double(h)}, {}};
    screen::StreamConfig config;
    config.min_frame_interval_ns = 1'000'000'000 / fps;
    auto encoder = media::AnnexbEncoder::open(w & ~1u, h & ~1u, uint32_t(fps));
    auto stream = screen::Stream::create(filter, config, [](const Error&) {});
    if (!encoder || !stream) {
        std::fprintf(stderr, "serve_bench: cannot start the in-process pipeline\n");
        return 1;
    }
    int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::mutex mu;
    std::vector<double> latency_ms;
    std::vector<double> arrival;  // in capture order
    (void)(*stream)->add_screen_output([&](const capture::VideoFrame& f) {
        (void)(*encoder)->encode(f.data, f.stride, [&](std::span<const uint8_t> unit) -> Result<void> {
            return sys::write_all(sink, std::as_bytes(unit));
        });
        double ms = double(capture::monotonic_ns() - f.pts_ns) / 1e6;
        std::lock_guard lock(mu);
        latency_ms.push_back(ms);
        arrival.push_back(ms);
    });
    if (!(*stream)->start_capture()) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(smoke ? seconds : std::max(seconds / 3, 5)));
    (void)(*stream)->stop_capture();
    ::close(sink);
    std::sort(latency_ms.begin(), latency_ms.end());
    if (!measured(!latency_ms.empty(), "a frame through the pipeline")) return 1;
    auto at = [&](double q) { return latency_ms[std::min(latency_ms.size() - 1, size_t(q * latency_ms.size()))]; };
    std::printf("per-frame latency over %zu frames: p50 %.1f ms, p99 %.1f ms, max %.1f ms (goal p99 <= 50 ms)\n",
                latency_ms.size(), at(0.5), at(0.99), latency_ms.back());
    // The first second holds the encoder's and the threads' start-up.
    std::vector<double> steady(arrival.size() > size_t(fps) ? arrival.begin() + fps : arrival.end(), arrival.end());
    std::sort(steady.begin(), steady.end());
    if (!steady.empty()) {
        std::printf("  after the first second: p50 %.1f ms, p99 %.1f ms over %zu frames\n", steady[steady.size() / 2],
                    steady[std::min(steady.size() - 1, size_t(0.99 * steady.size()))], steady.size());
    }
    return measured.code();
}
