// Screen capture cost against FFmpeg's x11grab in the same run: both grab
// the same X display at the same size and rate for the same time; the CPU
// seconds each spends are printed with their ratio (goal: at most 1.0, no
// missed frame).
//
//   capture_bench [seconds] [fps] [WxH]      (DISPLAY names the X server)
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/sys/child.hpp"
#include "bench/common/smoke.hpp"
#include "platform/screen_stream/screen_stream.hpp"


using namespace virodada;

namespace {

// Runs a capture stream in this process for the given time, sampling process CPU time just before
// the start and just after the stop, then runs ffmpeg as a child with the same size, rate and
// duration. The two sides run one after the other, so neither competes with the other for the CPU.
// The stream's callback only counts frames, and that count is printed beside both CPU figures.
double cpu_seconds(const rusage& r) {
    // User and system time are added together; the microsecond parts may sum past a second, so 1 s
    // 700000 us plus 0 s 600000 us gives 1 + 1.3 = 2.3.
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? vd_bench::count_arg("capture_bench", "the seconds", argv[1]) : 20;
    int fps = argc > 2 ? vd_bench::count_arg("capture_bench", "the pictures a second", argv[2]) : 30;
    unsigned w = 1920, h = 1080;
    // A size such as 1280x720 replaces both defaults; text that does not parse leaves them, and a
    // bare 1280 changes only the width.
    if (argc > 3) std::sscanf(argv[3], "%ux%u", &w, &h);
    const char* display = std::getenv("DISPLAY");
    if (!display) {
        std::fprintf(stderr, "capture_bench: DISPLAY is not set\n");
        return 2;
    }

    screen::ContentFilter filter{"bench", {0, 0, double(w), double(h)}, {}};
    screen::StreamConfig config;
    // Integer division, so 30 fps gives 33,333,333 ns; count_arg has already refused an fps below
    // 1, so the divisor is not zero.
    config.min_frame_interval_ns = 1'000'000'000 / fps;
    std::atomic<uint64_t> frames{0};
    auto stream = screen::Stream::create(filter, config, [](const Error& e) {
        std::fprintf(stderr, "capture_bench: %s\n", fmt::format("{:#}", e).c_str());
    });
    if (!stream) {
        std::fprintf(stderr, "capture_bench: %s\n", fmt::format("{:#}", stream.error()).c_str());
        return 1;
    }
    (void)(*stream)->add_screen_output([&](const capture::VideoFrame& f) {
        if (f.width == w) frames++;
    });
    rusage r0{}, r1{};
    // RUSAGE_SELF covers all threads of this process, so work off the main thread counts too;
    // creating the stream falls before the sample.
    getrusage(RUSAGE_SELF, &r0);
    if (auto s = (*stream)->start_capture(); !s) {
        std::fprintf(stderr, "capture_bench: %s\n", fmt::format("{:#}", s.error()).c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    (void)(*stream)->stop_capture();
    getrusage(RUSAGE_SELF, &r1);
    double ours = cpu_seconds(r1) - cpu_seconds(r0);
    screen::Stats st = (*stream)->stats();

    std::string size = std::to_string(w) + "x" + std::to_string(h);
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostats", "-f", "x11grab",
                                     "-framerate", std::to_string(fps), "-video_size", size, "-i", display,
                                     "-t", std::to_string(seconds), "-f", "null", "-"};
    auto ffmpeg = virodada::sys::Child::start(args);
    if (!ffmpeg) {
        std::fprintf(stderr, "capture_bench: %s\n", fmt::format("{:#}", ffmpeg.error()).c_str());
        return 1;
    }
    auto status = ffmpeg->wait();
    // Zero stands for a failed wait, and the ratio below then prints 0.00 instead of dividing by
    // it.
    double theirs = status ? status->cpu_seconds : 0;

    uint64_t expected = uint64_t(seconds) * fps;
    std::printf("capture %s at %d fps for %d s\n", size.c_str(), fps, seconds);
    std::printf("virodada: %.2f CPU-s, %llu frames of %llu, %llu missed, %llu dropped\n", ours,
                (unsigned long long)frames.load(), (unsigned long long)expected, (unsigned long long)st.ticks_missed,
                (unsigned long long)st.frames_dropped_busy);
    std::printf("ffmpeg x11grab: %.2f CPU-s (exit %d)\n", theirs,
                status && status->exited() ? status->code : -1);
    std::printf("ratio virodada/ffmpeg: %.2f\n", theirs > 0 ? ours / theirs : 0.0);
    return 0;
}
