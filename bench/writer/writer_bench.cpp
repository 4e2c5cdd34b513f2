// Feeds the same BGRA frames and audio for 20 seconds to the recording
// writer and to `ffmpeg` (rawvideo in, libx264 with the writer's settings:
// preset, no B-frames, key interval and threads; the writer's AAC coder;
// fragmented MPEG-4 out) and prints the CPU seconds of each and their ratio, at 1080p30 and at
// 3840 × 2160 (or the sizes given). The writer is fed in real time, so the
// run also shows its peak queue depth, whether it was overloaded (it
// dropped pictures, or its audio queue overflowed), how many pictures it
// dropped and how far the process's resident size rose above where it
// stood before the writer was made (the input pictures are made before).
// It prints the cores it may use and the load. Fails when the writer failed
// or wrote no picture, or FFmpeg did not run. VIRODADA_BENCH_SMOKE=1: one
// second at 640 × 360.
//
//   writer_bench [seconds [WIDTHxHEIGHT ...]] [--editable] [--threads slice:N|frame:N] [--alone]
//   writer_bench 10 3840x2160        the 4K run alone
//
// --editable writes an editable take (two screen encoders; FFmpeg's stays
// one), --threads takes those x264 threads in place of the writer's rule
// (for measuring the rule), --alone leaves FFmpeg out.

#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sys/child.hpp"
#include "base/sys/cores.hpp"
#include "bench/common/moving_frames.hpp"
#include "bench/common/smoke.hpp"
#include "native/writer/mp4_output.hpp"
#include "native/writer/writer.hpp"

namespace fs = std::filesystem;
using namespace virodada::media;

namespace {

constexpr int kFps = 30;
constexpr int kDistinctFrames = 8;

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}


// The process's resident size or its peak since the last reset, in KiB.
long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    return -1;
}

// Starts the peak resident size over from the present size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double load_average() {
    double l[1] = {0};
    return getloadavg(l, 1) == 1 ? l[0] : -1;
}

std::vector<float> make_audio(int seconds) {
    std::vector<float> v(size_t(seconds) * 48000 * 2);
    for (size_t i = 0; i < v.size() / 2; ++i)
        v[2 * i] = v[2 * i + 1] = 0.3f * float(std::sin(2 * std::numbers::pi * 440 * double(i) / 48000));
    return v;
}

struct WriterRun {
    double cpu = 0;
    uint32_t peak = 0;
    bool overloaded = false;
    uint64_t drops = 0;
    uint64_t frames = 0;
    long rise_kib = -1;
    bool ok = false;
    std::string error;
};

bool g_editable = false;

WriterRun run_writer(const fs::path& file, int w, int h, int seconds, const std::vector<FrameRef>& frames,
                     const std::vector<float>& audio) {
    WriterRun r;
    char err[1024] = {};
    fs::remove(file);
    reset_peak();
    const long base_kib = status_kib("VmRSS:");
    double cpu0 = cpu_seconds(RUSAGE_SELF);
    VDWriter* writer = vd_writer_new(file.c_str(), w, h, false, true, false, false, false, g_editable, err, sizeof err);
    if (!writer) {
        r.error = err;
        return r;
    }
    auto start = std::chrono::steady_clock::now();
    auto start_ns = host_clock()->now_ns();
    const int64_t chunk = 48000 / kFps;
    for (int64_t n = 0; n < int64_t(seconds) * kFps; ++n) {
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(n * 1'000'000'000 / kFps));
        MediaTime pts = MediaTime::from_ns(start_ns) + MediaTime::make(n, kFps);
        auto picture = make_video_sample(frames[n % frames.size()], pts, MediaTime::make(1, kFps));
        if (g_editable) vd_writer_push_editable(writer, picture, nullptr, 0, 0, nullptr);
        else vd_writer_push(writer, picture, 0);
        vd_writer_push(writer, make_float_audio_sample(audio.data() + n * chunk * 2, chunk, 2, 48000, pts), 2);
        r.peak = std::max(r.peak, vd_writer_pending(writer));
    }
    r.ok = vd_writer_finish(writer, err, sizeof err, &r.frames);
    if (!r.ok) r.error = err;
    char e2[1024] = {};
    if (vd_writer_error(writer, e2, sizeof e2) && std::string(e2).starts_with("Capture queue exceeded"))
        r.overloaded = true;
    r.drops = vd_writer_drops(writer);
    r.overloaded = r.overloaded || r.drops > 0;
    const long peak_kib = status_kib("VmHWM:");
    if (base_kib >= 0 && peak_kib >= base_kib) r.rise_kib = peak_kib - base_kib;
    vd_writer_free(writer);
    r.cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
    return r;
}

double run_ffmpeg(const fs::path& dir, int w, int h, int seconds, const std::vector<FrameRef>& frames,
                  const std::vector<float>& audio) {
    fs::path pcm = dir / "audio.f32";
    std::ofstream(pcm, std::ios::binary).write(reinterpret_cast<const char*>(audio.data()), std::streamsize(audio.size() * 4));
    std::string size = std::to_string(w) + "x" + std::to_string(h);
    const X264Threads rule = x264_thread_rule(w, h, g_editable ? 2 : 1);
    std::string threads = fmt::format("threads={}:sliced-threads={}", rule.count, rule.sliced ? 1 : 0);
    std::string out = (dir / "ffmpeg.mp4").string();
    auto ffmpeg = virodada::sys::Child::start(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", size, "-r", "30",
         "-i", "pipe:0", "-f", "f32le", "-ar", "48000", "-ac", "2", "-i", pcm.string(), "-map", "0:v", "-map", "1:a",
         "-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-g", "60", "-x264-params", threads, "-pix_fmt",
         "yuv420p", "-c:a", "aac", "-aac_coder", kAacCoder, "-b:a", "128k", "-ar", "48000", "-ac", "2", "-movflags",
         "empty_moov+default_base_moof", "-frag_duration", "2000000", "-y", out},
        {.in = virodada::sys::Stdio::pipe()});
    if (!ffmpeg) return -1;
    signal(SIGPIPE, SIG_IGN);
    const int input = ffmpeg->stdin_pipe().get();
    bool writing = true;
    for (int64_t n = 0; writing && n < int64_t(seconds) * kFps; ++n) {
        const VideoFrame& f = *frames[n % frames.size()];
        for (int y = 0; writing && y < h; ++y) {
            auto row = std::as_bytes(std::span(f.data() + size_t(y) * f.stride(), size_t(w) * 4));
            writing = bool(virodada::sys::write_all(input, row));
        }
    }
    ffmpeg->stdin_pipe().reset();
    auto status = ffmpeg->wait();
    if (!status || !status->success()) return -1;
    return status->cpu_seconds;
}

}  // namespace

int main(int argc, char** argv) {
    auto usage = [] {
        std::fprintf(stderr, "usage: writer_bench [seconds [WIDTHxHEIGHT ...]] [--editable] "
                             "[--threads slice:N|frame:N] [--alone] (even sizes)\n");
        return 2;
    };
    int seconds = vd_bench::full_or_smoke(20, 1);
    bool alone = false;
    std::vector<std::pair<int, int>> sizes;
    std::optional<X264Threads> forced;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        int w = 0, h = 0, n = 0;
        char kind[8] = {};
        if (a == "--editable") g_editable = true;
        else if (a == "--alone") alone = true;
        else if (a == "--threads" && i + 1 < argc && std::sscanf(argv[i + 1], "%5[a-z]:%d", kind, &n) == 2 && n > 0 &&
                 (std::string(kind) == "slice" || std::string(kind) == "frame"))
            forced = X264Threads{n, std::string(kind) == "slice"}, ++i;
        else if (i == 1 && std::sscanf(argv[i], "%d", &n) == 1 && a.find('x') == std::string::npos) seconds = n;
        else if (std::sscanf(argv[i], "%dx%d", &w, &h) == 2 && w >= 2 && h >= 2 && w % 2 == 0 && h % 2 == 0)
            sizes.emplace_back(w, h);
        else return usage();
    }
    if (sizes.empty() && vd_bench::smoke()) sizes = {{640, 360}};
    if (sizes.empty()) sizes = {{1920, 1080}, {3840, 2160}};
    if (seconds < 1) return usage();
    measure_x264_threads(forced);
    fs::path dir = fs::temp_directory_path() / ("virodada-writer-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    auto audio = make_audio(seconds);

    const int cores = virodada::sys::usable_cores();
    vd_bench::Measured measured("writer_bench");
    for (auto [w, h] : sizes) {
        auto frames = vd_bench::moving_frames(w, h, kDistinctFrames);
        double load_before = load_average();
        WriterRun r = run_writer(dir / "writer.mp4", w, h, seconds, frames, audio);
        double ff = alone ? -1 : run_ffmpeg(dir, w, h, seconds, frames, audio);
        const X264Threads rule = x264_thread_rule(w, h, g_editable ? 2 : 1);
        std::printf("%dx%d%s at 30, %d s on %d cores (load average %.1f before, %.1f after), x264 on %s\n", w, h,
                    g_editable ? " editable" : "", seconds, cores, load_before, load_average(),
                    fmt::format("{} {} threads", rule.count, rule.sliced ? "slice" : "frame").c_str());
        std::printf("  writer: %.2f CPU s, %llu pictures, resident size rose %.1f MiB%s%s\n", r.cpu,
                    static_cast<unsigned long long>(r.frames), double(r.rise_kib) / 1024.0, r.ok ? "" : ", failed: ",
                    r.error.c_str());
        if (ff >= 0) std::printf("  ffmpeg: %.2f CPU s\n  ratio writer/ffmpeg: %.3f (goal <= 1.0)\n", ff, r.cpu / ff);
        else if (!alone) std::printf("  ffmpeg: did not run\n");
        std::printf("  peak queue depth: %u, overloaded: %s, dropped pictures: %llu\n", r.peak,
                    r.overloaded ? "yes" : "no", static_cast<unsigned long long>(r.drops));
        measured(r.ok && r.frames > 0 && r.cpu > 0, "a writer that wrote no picture");
        measured(alone || ff > 0, "an FFmpeg that did not run");
    }
    fs::remove_all(dir);
    return measured.code();
}
