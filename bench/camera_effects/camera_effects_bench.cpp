// The camera effects processor on a real photo sequence, one 1280 × 720 frame
// every 33 ms as a webcam delivers them, at the bubble sides 432 and 648:
// each effect alone and all of them together, first on a quiet machine and
// then beside a 1080p30 take that the recording writer encodes in the same
// process. Prints milliseconds per frame (p50, p95, wall and the calling
// thread's CPU) against the one-frame budget of 33.3 ms with the ratio to
// OpenCV's plain GaussianBlur of the same square at the background blur's
// sigma (the peer, measured in the same run), and for the modes that need
// the vision thread its cost per analysis and the age of the result each
// frame was given, against the 0.5 s after which a result is thrown away.
// Fails when a run timed no frame, its peer took no time, or the vision
// thread finished no analysis.
//
// Run it pinned as the application would be on a shared machine, e.g.
//   taskset -c 2-7 bench/camera_effects/run [frames]

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/moving_frames.hpp"
#include "bench/common/smoke.hpp"
#include "bubble/processor/processor.hpp"
#include "bubble/vision/analysis.hpp"
#include "camera_photos/photos.hpp"
#include "native/core/clock.hpp"
#include "native/writer/writer.hpp"

namespace {

using namespace virodada::bubble;
using virodada::effects::CameraEffects;
using Clock = std::chrono::steady_clock;

constexpr auto kFrameEvery = std::chrono::microseconds(33'333);
constexpr double kBudgetMs = 33.333;
constexpr double kResultLifeMs = 500.0;
// The first second: the vision thread's first results and the blur's fade-in.
constexpr int kWarmFrames = 30;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, size_t(std::max(1.0, std::ceil(p * double(v.size())))) - 1);
    return v[i];
}

int allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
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

// What the vision thread did, as seen from both of its ends. Thumbnails are
// analysed in the order they were handed off, so the n-th finished analysis
// is the n-th hand-off's, and a result's age is the time since that hand-off.
struct VisionLog {
    std::mutex mu;
    std::vector<Clock::time_point> handed_off;
    std::vector<double> run_ms, run_cpu_ms;
    std::atomic<size_t> finished{0};
};

class TimedDetector final : public vision::Detector {
public:
    TimedDetector(std::unique_ptr<vision::Detector> inner, std::shared_ptr<VisionLog> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}
    vision::Found run(const frame::RgbImage& thumbnail) override {
        auto t0 = Clock::now();
        double c0 = thread_cpu_ms();
        vision::Found found = inner_->run(thumbnail);
        {
            std::lock_guard lock(log_->mu);
            log_->run_ms.push_back(ms(Clock::now() - t0));
            log_->run_cpu_ms.push_back(thread_cpu_ms() - c0);
        }
        ++log_->finished;
        return found;
    }

private:
    std::unique_ptr<vision::Detector> inner_;
    std::shared_ptr<VisionLog> log_;
};

class TimedSampler final : public vision::Sampler {
public:
    TimedSampler(CameraEffects e, std::shared_ptr<VisionLog> log)
        : log_(log), analysis_(e, frame::Clock::now, [log](CameraEffects e) {
              return std::make_unique<TimedDetector>(vision::native_detector(e), log);
          }) {}
    vision::Sample sample(const frame::RgbImage& frame, const virodada::diag::Diag& diag) override {
        vision::Sample s = analysis_.sample(frame, diag);
        auto now = Clock::now();
        std::lock_guard lock(log_->mu);
        if (s.handed_off) log_->handed_off.push_back(now);
        size_t n = log_->finished.load();
        bool got = !s.faces.empty() || s.mask.has_value();
        // A result that was still young enough to be used, or none at all.
        ages_.push_back(got && n > 0 && n <= log_->handed_off.size() ? ms(now - log_->handed_off[n - 1])
                                                                     : kResultLifeMs);
        return s;
    }
    std::vector<double> ages_;

private:
    std::shared_ptr<VisionLog> log_;
    vision::Analysis analysis_;
};

struct Mode {
    const char* name;
    CameraEffects effects;
};

struct Row {
    const char* mode = "";
    uint32_t side = 0;
    double p50 = 0, p95 = 0, cpu50 = 0, cpu95 = 0, peer = 0;
    bool vision = false;
    double run50 = 0, run95 = 0, run_max = 0, run_cpu50 = 0, age95 = 0, age_max = 0;
    int stale = 0;
    size_t timed = 0, analyses = 0;
};

double peer_ms(const frame::RgbImage& first, uint32_t side) {
    cv::Mat whole(int(first.height), int(first.width), CV_8UC3, const_cast<uint8_t*>(first.data.data()));
    const int s = int(std::min({side, first.width, first.height}));
    cv::Mat src = whole(cv::Rect(0, 0, s, s)).clone();
    if (s != int(side)) cv::resize(src, src, cv::Size(int(side), int(side)));
    cv::Mat dst;
    double sigma = std::max(double(side) / 60.0, 2.0);
    std::vector<double> peer;
    cv::setNumThreads(0);  // sequential, as the processor runs it
    for (int i = 0; i < 40; ++i) {
        auto t0 = Clock::now();
        cv::GaussianBlur(src, dst, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
        peer.push_back(ms(Clock::now() - t0));
    }
    return percentile(peer, 0.5);
}

Row run(const std::vector<frame::RgbImage>& frames, const Mode& mode, uint32_t side, int count) {
    auto hold = std::make_shared<const std::atomic<bool>>(false);
    auto log = std::make_shared<VisionLog>();
    auto sampler = std::make_unique<TimedSampler>(mode.effects, log);
    TimedSampler* timed = sampler.get();
    processor::Processor proc(mode.effects, {}, hold, std::move(sampler));
    std::vector<double> times, cpu;
    // The frames are processed as the camera's effects worker does it, on a
    // thread raised like that one (a thread of its own, so that the take's
    // threads, started from this one, are not raised with it).
    std::thread worker([&] {
        frame::prioritize_camera();
        auto next = Clock::now();
        for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_until(next);
            next += kFrameEvery;
            frame::CameraFrame f{frames[size_t(i) % frames.size()], Clock::now(), 0};
            auto t0 = Clock::now();
            double c0 = thread_cpu_ms();
            proc.process(std::move(f), side);
            cpu.push_back(thread_cpu_ms() - c0);
            times.push_back(ms(Clock::now() - t0));
        }
    });
    worker.join();
    Row row{mode.name, side};
    auto after_warm = [](std::vector<double> v) {
        v.erase(v.begin(), v.begin() + std::min<size_t>(kWarmFrames, v.size()));
        return v;
    };
    times = after_warm(times);
    cpu = after_warm(cpu);
    row.timed = times.size();
    row.p50 = percentile(times, 0.5);
    row.p95 = percentile(times, 0.95);
    row.cpu50 = percentile(cpu, 0.5);
    row.cpu95 = percentile(cpu, 0.95);
    row.peer = peer_ms(frames[0], side);
    row.vision = mode.effects.auto_frame || mode.effects.background_blur;
    if (row.vision) {
        std::vector<double> ages = after_warm(timed->ages_);
        std::lock_guard lock(log->mu);
        row.analyses = log->run_ms.size();
        row.run50 = percentile(log->run_ms, 0.5);
        row.run95 = percentile(log->run_ms, 0.95);
        row.run_max = log->run_ms.empty() ? 0 : *std::max_element(log->run_ms.begin(), log->run_ms.end());
        row.run_cpu50 = percentile(log->run_cpu_ms, 0.5);
        row.age95 = percentile(ages, 0.95);
        row.age_max = ages.empty() ? 0 : *std::max_element(ages.begin(), ages.end());
        row.stale = int(std::count_if(ages.begin(), ages.end(), [](double a) { return a >= kResultLifeMs; }));
    }
    return row;
}

// A 1080p30 screen take with system audio, fed in real time on its own
// thread until stopped, as the recorder does while the bubble runs.
class Take {
public:
    Take() : dir_(std::filesystem::temp_directory_path() / ("virodada-camera-bench-" + std::to_string(getpid()))) {
        std::filesystem::create_directories(dir_);
        char err[512] = {};
        writer_ = vd_writer_new((dir_ / "take.mp4").c_str(), 1920, 1080, false, true, false, false, false, false, err,
                                sizeof err);
        if (!writer_) {
            std::fprintf(stderr, "camera_effects_bench: no writer: %s\n", err);
            return;
        }
        thread_ = std::thread([this] { feed(); });
    }
    ~Take() { stop(); }
    bool running() const { return writer_ != nullptr; }
    void stop() {
        if (!writer_) return;
        stopping_ = true;
        thread_.join();
        char err[512] = {};
        uint64_t frames = 0;
        bool ok = vd_writer_finish(writer_, err, sizeof err, &frames);
        std::printf("  the take: %llu frames written%s%s, %llu dropped, peak queue %u\n",
                    static_cast<unsigned long long>(frames), ok ? "" : ", failed: ", ok ? "" : err,
                    static_cast<unsigned long long>(vd_writer_drops(writer_)), peak_.load());
        vd_writer_free(writer_);
        writer_ = nullptr;
        std::filesystem::remove_all(dir_);
    }

private:
    void feed() {
        using namespace virodada::media;
        constexpr int kFps = 30;
        const int64_t chunk = 48000 / kFps;
        auto pictures = vd_bench::moving_frames(1920, 1080, 8);
        std::vector<float> audio(size_t(chunk) * 2, 0.1f);
        auto start = Clock::now();
        int64_t start_ns = host_clock()->now_ns();
        for (int64_t n = 0; !stopping_; ++n) {
            std::this_thread::sleep_until(start + std::chrono::nanoseconds(n * 1'000'000'000 / kFps));
            MediaTime pts = MediaTime::from_ns(start_ns) + MediaTime::make(n, kFps);
            vd_writer_push(writer_, make_video_sample(pictures[size_t(n) % pictures.size()], pts, MediaTime::make(1, kFps)),
                           kSampleScreen);
            vd_writer_push(writer_, make_float_audio_sample(audio.data(), chunk, 2, 48000, pts), kSampleSystemAudio);
            peak_ = std::max(peak_.load(), vd_writer_pending(writer_));
        }
    }

    std::filesystem::path dir_;
    VDWriter* writer_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::atomic<uint32_t> peak_{0};
    std::thread thread_;
};

void print(const std::vector<Row>& rows) {
    std::printf("  %-10s %5s %8s %8s %8s %8s %7s %8s %8s %8s %8s %8s %8s %8s %6s\n", "mode", "side", "p50 ms", "p95 ms",
                "cpu p50", "cpu p95", "budget", "/peer", "vis p50", "vis p95", "vis max", "vis cpu", "age p95", "age max",
                "stale");
    for (const Row& r : rows) {
        std::printf("  %-10s %5u %8.2f %8.2f %8.2f %8.2f %6.0f%% %8.2f", r.mode, r.side, r.p50, r.p95, r.cpu50, r.cpu95,
                    100 * r.p95 / kBudgetMs, r.p50 / r.peer);
        if (r.vision)
            std::printf(" %8.1f %8.1f %8.1f %8.1f %8.0f %8.0f %6d\n", r.run50, r.run95, r.run_max, r.run_cpu50, r.age95,
                        r.age_max, r.stale);
        else
            std::printf(" %8s %8s %8s %8s %8s %8s %6s\n", "-", "-", "-", "-", "-", "-", "-");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(kWarmFrames + 30, std::atoi(argv[1])) : 180;
    auto head = vd_camera_test::photo("astronaut", "crop=256:256:95:0,scale=720:720");
    if (!head) {
        std::fprintf(stderr, "camera_effects_bench: python3-skimage's astronaut.png and ffmpeg are needed\n");
        return 1;
    }
    auto frames = sequence(*head);
    const std::vector<Mode> modes{
        {"frame", {true, false, false, false}},  {"light", {false, true, false, false}},
        {"detail", {false, false, true, false}}, {"blur", {false, false, false, true}},
        {"all", {true, true, true, true}},
    };
    vd_bench::Measured measured("camera_effects_bench");
    std::printf("camera effects on 1280x720 frames at 30 fps, %d frames a run (the first %d not counted),\n"
                "%d CPUs allowed; \"/peer\" is p50 over one OpenCV GaussianBlur of the square, \"vis\" the\n"
                "vision thread's ms per analysis (p50, p95, max and its CPU p50), \"age\" the ms since the\n"
                "thumbnail of the result each frame got was handed off (%.0f = none young enough, or one\n"
                "without the speaker's face), \"stale\" frames left so\n",
                count, kWarmFrames, allowed_cpus(), kResultLifeMs);
    for (bool beside_take : {false, true}) {
        std::optional<Take> take;
        if (beside_take) {
            take.emplace();
            if (!take->running()) return 1;
            std::this_thread::sleep_for(std::chrono::seconds(2));  // the encoder up to speed
        }
        std::printf("%s (load average %s)\n", beside_take ? "beside a 1080p30 take being encoded" : "without a take",
                    loadavg().c_str());
        std::vector<Row> rows;
        for (const Mode& m : modes)
            for (uint32_t side : {432u, 648u}) rows.push_back(run(frames, m, side, count));
        print(rows);
        for (const Row& r : rows) {
            measured(r.timed > 0 && r.p50 > 0, "a frame that took no time");
            measured(r.peer > 0, "a peer blur that took no time");
            measured(!r.vision || r.analyses > 0, "an analysis by the vision thread");
        }
        std::printf("  load average after: %s\n", loadavg().c_str());
        if (take) take->stop();
    }
    return measured.code();
}
