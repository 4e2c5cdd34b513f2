// The camera effects processor on a real photo sequence: every effect on, at
// the bubble sides 432 and 648, one frame every 33 ms as a webcam delivers
// them. Prints milliseconds per frame (p50, p95) against the one-frame
// budget of 33.3 ms, and the ratio to OpenCV's plain GaussianBlur of the
// same square at the background blur's sigma, measured in the same run.
// Each call is timed on the wall clock and on the calling thread's CPU
// clock; on a shared machine the CPU time is what one core spends. The
// process is pinned to one CPU (vision thread included) unless --all-cpus
// is given.

#include <sched.h>
#include <time.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "bubble/processor/processor.hpp"
#include "bubble/vision/analysis.hpp"
#include "camera_photos/photos.hpp"

namespace {

using namespace virodada::bubble;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 240;
constexpr auto kFrameEvery = std::chrono::microseconds(33'333);
constexpr double kBudgetMs = 33.333;
constexpr double kGoalMs = 16.0;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, size_t(std::ceil(p * double(v.size()))) - 1);
    return v[i];
}

// A speaker (the astronaut's head and shoulders, large as in a webcam) who
// sways left and right in front of a plain wall, mirrored as the camera
// session hands frames on.
std::vector<frame::RgbImage> sequence(const vd_camera_test::Rgb& head) {
    std::vector<frame::RgbImage> frames;
    for (int k = 0; k < 16; ++k) {
        uint32_t x = 200 + uint32_t(k < 8 ? k : 16 - k) * 40;
        auto f = vd_camera_test::mirrored(vd_camera_test::pasted(head, 1280, 720, x, 0, 90));
        frames.emplace_back(f.width, f.height, std::move(f.data));
    }
    return frames;
}

struct Row {
    double p50 = 0, p95 = 0, cpu50 = 0, cpu95 = 0, peer = 0, peer_cpu = 0;
};

Row run(const std::vector<frame::RgbImage>& frames, uint32_t side) {
    const virodada::effects::CameraEffects all{true, true, true, true};
    auto hold = std::make_shared<const std::atomic<bool>>(false);
    processor::Processor proc(all, {}, hold, std::make_unique<vision::Analysis>(all));
    std::vector<double> times, cpu;
    auto next = Clock::now();
    std::string note;
    for (int i = 0; i < kFrames; ++i) {
        std::this_thread::sleep_until(next);
        next += kFrameEvery;
        frame::CameraFrame f{frames[size_t(i) % frames.size()], Clock::now(), 0};
        auto t0 = Clock::now();
        double c0 = thread_cpu_ms();
        auto out = proc.process(std::move(f), side);
        cpu.push_back(thread_cpu_ms() - c0);
        times.push_back(ms(Clock::now() - t0));
        note = out.note;
    }
    // Skip the first second: the vision thread's first results and the blur's fade-in.
    times.erase(times.begin(), times.begin() + 30);
    cpu.erase(cpu.begin(), cpu.begin() + 30);

    // The peer: one plain full-size Gaussian blur of the square.
    const frame::RgbImage& first = frames[0];
    cv::Mat whole(int(first.height), int(first.width), CV_8UC3, const_cast<uint8_t*>(first.data.data()));
    const int s = int(std::min({side, first.width, first.height}));
    cv::Mat src = whole(cv::Rect(0, 0, s, s)).clone();
    if (s != int(side)) cv::resize(src, src, cv::Size(int(side), int(side)));
    cv::Mat dst;
    double sigma = std::max(double(side) / 60.0, 2.0);
    std::vector<double> peer, peer_cpu;
    cv::setNumThreads(0);  // sequential, as the processor runs it
    for (int i = 0; i < 60; ++i) {
        auto t0 = Clock::now();
        double c0 = thread_cpu_ms();
        cv::GaussianBlur(src, dst, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
        peer_cpu.push_back(thread_cpu_ms() - c0);
        peer.push_back(ms(Clock::now() - t0));
    }
    std::printf("  side %4u: tracked face %s, blur weight %.2f, note \"%s\"\n", side,
                proc.tracked_face() ? "yes" : "no", proc.blur_weight(), note.c_str());
    Row row;
    row.p50 = percentile(times, 0.5);
    row.p95 = percentile(times, 0.95);
    row.cpu50 = percentile(cpu, 0.5);
    row.cpu95 = percentile(cpu, 0.95);
    row.peer = percentile(peer, 0.5);
    row.peer_cpu = percentile(peer_cpu, 0.5);
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    bool pin = !(argc > 1 && std::strcmp(argv[1], "--all-cpus") == 0);
    if (pin) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(sched_getcpu(), &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
    }
    auto head = vd_camera_test::photo("astronaut", "crop=256:256:95:0,scale=720:720");
    if (!head) {
        std::fprintf(stderr, "camera_effects_bench: python3-skimage's astronaut.png and ffmpeg are needed\n");
        return 1;
    }
    auto frames = sequence(*head);
    std::printf("camera effects, every effect on, 1280x720 frames at 30 fps, %s\n",
                pin ? "pinned to one CPU" : "all CPUs");
    std::vector<std::pair<uint32_t, Row>> rows;
    for (uint32_t side : {432u, 648u}) rows.emplace_back(side, run(frames, side));
    std::printf("  %-6s %9s %9s %9s %9s %12s %10s %10s\n", "side", "p50 ms", "p95 ms", "cpu p50", "cpu p95",
                "budget use", "peer ms", "peer cpu");
    for (auto& [side, r] : rows)
        std::printf("  %-6u %9.2f %9.2f %9.2f %9.2f %11.0f%% %10.2f %10.2f\n", side, r.p50, r.p95, r.cpu50, r.cpu95,
                    100 * r.p95 / kBudgetMs, r.peer, r.peer_cpu);
    for (auto& [side, r] : rows)
        std::printf("  ratio process / OpenCV GaussianBlur of the square at %u (p50): wall %.2f, cpu %.2f\n", side,
                    r.p50 / r.peer, r.cpu50 / r.peer_cpu);
    const Row& big = rows.back().second;
    std::printf("  goal p95 <= %.0f ms at 648: wall %s (%.2f ms), cpu %s (%.2f ms); budget %.1f ms\n", kGoalMs,
                big.p95 <= kGoalMs ? "met" : "missed", big.p95, big.cpu95 <= kGoalMs ? "met" : "missed", big.cpu95,
                kBudgetMs);
    return 0;
}
