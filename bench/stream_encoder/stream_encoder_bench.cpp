// Feeds 1080p30 BGRA screen frames and mixed audio in real time to the live
// encoder and prints its per-frame latency (from the hand-over to the frame
// coming out of the stream feed): median, p99 and maximum, against one frame
// interval. For scale it also runs `ffmpeg` (libx264 with the same preset and
// tune, the same frames from a pipe, as fast as it can) and prints its mean
// time per frame and the ratio. The process is pinned to two cores unless
// told otherwise. Fails when no frame came out or ffmpeg did not run.
//
//   stream_encoder_bench [seconds] [cores]   (VIRODADA_BENCH_SMOKE=1: one second)

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <numbers>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/sys/child.hpp"
#include "bench/common/moving_frames.hpp"
#include "bench/common/smoke.hpp"
#include "native/stream/live_encoder.hpp"
#include "native/stream/stream.hpp"
#include "stream/feed.hpp"

using namespace virodada::media;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kW = 1920, kH = 1080, kFps = 30;
constexpr int kDistinctFrames = 8;
constexpr int kVideoKbps = 4500;


double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double load_average() {
    double l[1] = {0};
    return getloadavg(l, 1) == 1 ? l[0] : -1;
}

// Keeps the first `cores` of the cores the process was started on, so a
// run under `taskset` stays off the cores it was kept from.
void pin(int cores) {
    cpu_set_t allowed, set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        std::perror("sched_getaffinity");
        return;
    }
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < cores; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &set);
        ++kept;
    }
    if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, size_t(std::ceil(q * double(v.size())) - 1));
    return v[i];
}

// Mean milliseconds per frame of ffmpeg encoding `count` frames with the
// stream's settings, or a negative value when it could not run.
double ffmpeg_ms_per_frame(const std::vector<FrameRef>& frames, int count) {
    auto ffmpeg = virodada::sys::Child::start(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "bgra", "-s",
         std::to_string(kW) + "x" + std::to_string(kH), "-r", std::to_string(kFps), "-i", "pipe:0", "-vf",
         "format=nv12", "-c:v", "libx264", "-preset", kStreamX264Preset, "-tune", "zerolatency", "-b:v",
         std::to_string(kVideoKbps) + "k", "-g", std::to_string(2 * kFps), "-f", "null", "-"},
        {.in = virodada::sys::Stdio::pipe()});
    if (!ffmpeg) return -1;
    const size_t row = size_t(kW) * 4;
    auto start = Steady::now();
    for (int i = 0; i < count; ++i) {
        const VideoFrame& f = *frames[size_t(i) % frames.size()];
        for (int y = 0; y < kH; ++y) {
            auto bytes = std::as_bytes(std::span(f.data() + size_t(y) * f.stride(), row));
            if (!virodada::sys::write_all(ffmpeg->stdin_pipe().get(), bytes)) return -1;
        }
    }
    ffmpeg->stdin_pipe().reset();
    auto status = ffmpeg->wait();
    double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    return status && status->success() ? ms / count : -1;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : vd_bench::full_or_smoke(10, 1);
    int cores = argc > 2 ? std::atoi(argv[2]) : 2;
    if (seconds < 1 || cores < 1) {
        std::fprintf(stderr, "usage: stream_encoder_bench [seconds] [cores]\n");
        return 2;
    }
    pin(cores);
    auto frames = vd_bench::moving_frames(kW, kH, kDistinctFrames);

    auto shared = std::make_shared<virodada::stream::Shared>();
    virodada::stream::StreamFeed feed(shared);
    char err[512] = {};
    VDStream* s = vd_stream_new(feed.sink(), kW, kH, kFps, kVideoKbps, 128, err, sizeof err);
    if (!s) {
        std::fprintf(stderr, "stream_encoder_bench: %s\n", err);
        return 1;
    }

    std::mutex mu;
    std::map<int64_t, Steady::time_point> handed;
    std::vector<double> latency;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load() || shared->queued() > 0) {
            auto f = shared->next_frame(std::chrono::milliseconds(50));
            if (!f || f->kind != kStreamVideo) continue;
            auto now = Steady::now();
            std::lock_guard g(mu);
            auto it = handed.find(f->time_ns);
            if (it == handed.end()) continue;  // a repeat
            latency.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
            handed.erase(it);
        }
    });

    std::vector<float> audio(size_t(48000 / kFps) * 2);
    double cpu0 = cpu_seconds();
    auto start = Steady::now();
    int total = seconds * kFps;
    for (int i = 0; i < total; ++i) {
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(int64_t(i) * 1'000'000'000 / kFps));
        for (size_t k = 0; k < audio.size() / 2; ++k)
            audio[2 * k] = audio[2 * k + 1] =
                0.3f * float(std::sin(2 * std::numbers::pi * 440 * double(i * 1600 + int64_t(k)) / 48000));
        MediaTime t = MediaTime::make(i, kFps);
        {
            std::lock_guard g(mu);
            handed[t.count(1'000'000'000)] = Steady::now();
        }
        vd_stream_video(s, frames[size_t(i) % frames.size()], t);
        vd_stream_audio(s, audio.data(), audio.size() / 2, int64_t(i) * 1600);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int64_t counts[4];
    vd_stream_counts(s, counts);
    double cpu = cpu_seconds() - cpu0;
    vd_stream_close(s);
    vd_stream_free(s);
    done.store(true);
    reader.join();

    double interval = 1000.0 / kFps;
    double median = percentile(latency, 0.5), p99 = percentile(latency, 0.99), worst = percentile(latency, 1.0);
    std::printf("live encoder 1080p30 on %d cores, %d s: %lld frames encoded, %lld skipped, %lld repeated\n", cores,
                seconds, (long long)counts[0], (long long)counts[1], (long long)counts[2]);
    std::printf("  CPU %.2f ms a frame handed over; load average %.1f\n", 1000 * cpu / total, load_average());
    std::printf("  latency ms: median %.2f  p99 %.2f  max %.2f  (one frame %.2f; p99 %s)\n", median, p99, worst,
                interval, p99 < interval ? "within" : "OVER");
    double peer = ffmpeg_ms_per_frame(frames, std::min(total, 10 * kFps));
    if (peer > 0)
        std::printf("  ffmpeg libx264 same settings: %.2f ms a frame (throughput); p99 / ffmpeg = %.2f\n", peer,
                    p99 / peer);
    else
        std::printf("  ffmpeg could not be run for comparison\n");
    vd_bench::Measured measured("stream_encoder_bench");
    measured(counts[0] > 0 && !latency.empty(), "a frame out of the live encoder");
    measured(peer > 0, "an ffmpeg that ran");
    return measured.code();
}
