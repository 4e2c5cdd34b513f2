// A whole take against FFmpeg in the same run: 30 seconds of the X screen
// (DISPLAY, 1920 × 1080, something moving on it) with the microphone and the
// system audio, once with `ffmpeg -f x11grab … -c:v libx264 -preset veryfast
// -pix_fmt yuv420p -c:a aac` into fragmented MPEG-4 and once with `virodada
// record`. Prints each one's CPU seconds, peak resident size, dropped frames,
// the time from the stop to the saved file (loudness pass off), the file's
// size and the pictures in it, distinct and in all, and the ratios.
// The peer writes 4:2:0 as we do: left to itself, libx264 takes x11grab's
// BGRA as 4:4:4, twice the work. A recorder that falls behind may also
// repeat pictures instead of dropping them, so the distinct pictures (each
// decoded picture's MD5) show what was really kept.
// Goals: CPU ≤ 1.0, peak RSS ≤ 0.5 of FFmpeg's, no dropped frame, stop →
// saved under 1 s.
// A take whose picture stood still for a stretch (its source starved, or
// its recorder repeating pictures) is cheap to encode, so its CPU says
// nothing: the run then says which one and fails instead of printing the
// ratios. The tell is the share of distinct pictures, and a file much
// smaller than the other's.
//
//   take_bench VIRODADA [seconds [WIDTHxHEIGHT [editable]]]   (bench/take/run sets up the screen and sound)
//
// "editable" makes ours a persona take (two screen encoders); FFmpeg's
// take stays plain. The dropped frames are the writer's own count.
//
// Our stop is the end of the take's length, where `virodada record` prints
// "saving"; the file is saved at its "wrote" line. FFmpeg's stop is the "q"
// sent to it after the take's length from its first progress report; its
// file is saved when it exits.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/child.hpp"
#include "bench/common/smoke.hpp"

namespace fs = std::filesystem;
using namespace virodada;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFps = 30;
// The screen's size, which FFmpeg is told; ours records the whole screen.
std::string g_size = "1920x1080";
bool g_editable = false;

// Lines of a child's pipe as they come, each with the moment it arrived.
class Lines {
public:
    explicit Lines(int fd) : fd_(fd) {}
    // The next line, or none at the end of the pipe or after `wait`.
    std::optional<std::string> next(std::chrono::milliseconds wait = std::chrono::hours(1)) {
        const auto until = Clock::now() + wait;
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            if (eof_) return std::nullopt;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) eof_ = true;
            else buf_.append(chunk, size_t(n));
        }
    }
    bool ended() const { return eof_ && buf_.find('\n') == std::string::npos; }

private:
    int fd_;
    std::string buf_;
    bool eof_ = false;
};

struct Take {
    bool ok = false;
    std::string error;
    double cpu = 0;
    double peak_mib = 0;
    long dropped = -1;
    double stop_to_saved = -1;
    // The file's size says how much of the moving picture was recorded: a
    // recorder that starved the picture's source saved a still screen.
    double file_mib = -1;
    fs::path file;
    long pictures = -1, distinct = -1;
};

// Decodes the file's first video track and counts its pictures and the
// distinct ones among them, by the MD5 of each decoded picture.
void count_pictures(Take& t) {
    if (t.file.empty()) return;
    auto out = sys::run_to_completion(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", t.file.string(), "-map", "0:v:0", "-f", "framemd5", "-"});
    if (!out || !out->status.success()) return;
    std::set<std::string> seen;
    long all = 0;
    size_t at = 0;
    while (at < out->out.size()) {
        size_t nl = out->out.find('\n', at);
        if (nl == std::string::npos) nl = out->out.size();
        std::string_view line(out->out.data() + at, nl - at);
        at = nl + 1;
        if (line.empty() || line.front() == '#') continue;
        auto comma = line.rfind(',');
        if (comma == std::string_view::npos) continue;
        auto md5 = line.substr(comma + 1);
        while (!md5.empty() && md5.front() == ' ') md5.remove_prefix(1);
        seen.emplace(md5);
        ++all;
    }
    t.pictures = all;
    t.distinct = long(seen.size());
}

// Why the two takes cannot be compared, or nothing. A moving picture at the
// recorders' rate gives a new picture each time, but for a capture instant
// now and then that falls within the same source picture as the last one;
// a source that stood still repeats pictures for stretches.
constexpr double kMovingShare = 0.95;
std::optional<std::string> not_comparable(const char* name, const Take& t, const Take& other) {
    if (t.pictures <= 0) return fmt::format("{}'s file holds no picture that could be decoded", name);
    if (double(t.distinct) < kMovingShare * double(t.pictures))
        return fmt::format("{}'s picture stood still: {} distinct pictures of {}", name, t.distinct, t.pictures);
    // An editable take holds a second picture, so its size is not like for like.
    if (!g_editable && other.file_mib > 0 && t.file_mib < other.file_mib / 2)
        return fmt::format("{}'s file is {:.1f} MiB beside {:.1f} MiB: much of its picture stood still", name,
                           t.file_mib, other.file_mib);
    return std::nullopt;
}

double mib_of(const fs::path& file) {
    std::error_code ec;
    auto bytes = fs::file_size(file, ec);
    return ec ? -1 : double(bytes) / (1024.0 * 1024.0);
}

double load_average() {
    double l[1] = {0};
    return getloadavg(l, 1) == 1 ? l[0] : -1;
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::optional<long> number_after(const std::string& line, const std::string& key) {
    auto at = line.find(key);
    if (at == std::string::npos) return std::nullopt;
    return std::strtol(line.c_str() + at + key.size(), nullptr, 10);
}

Take run_ours(const std::string& virodada, const fs::path& dir, int seconds) {
    Take t;
    fs::create_directories(dir / "config");
    // A settings file without its one required key would be ignored whole,
    // and the loudness pass would run after all.
    std::ofstream(dir / "config" / "config.toml")
        << fmt::format("out_dir = \"{}\"\n\n[audio_effects]\nloudness = false\n{}", (dir / "videos").string(),
                       g_editable ? "\n[features]\npersona = true\n" : "");
    sys::SpawnOptions o;
    o.in = sys::Stdio::null();
    o.out = sys::Stdio::null();
    o.err = sys::Stdio::pipe();
    o.env = {{"VIRODADA_CONFIG_DIR", (dir / "config").string()}, {"HOME", dir.string()}, {"VIRODADA_DIAG_DIR", {}}};
    auto child = sys::Child::start({virodada, "record", "--secs", std::to_string(seconds), "--system-audio"}, o);
    if (!child) {
        t.error = fmt::format("{:#}", child.error());
        return t;
    }
    Lines err(child->stderr_pipe().get());
    std::optional<Clock::time_point> stopped, saved;
    std::string last;
    while (auto line = err.next()) {
        if (*line == "virodada: saving") stopped = Clock::now();
        if (line->starts_with("virodada: wrote ")) {
            saved = Clock::now();
            t.dropped = number_after(*line, " drops=").value_or(-1);
            const std::string rest = line->substr(std::string("virodada: wrote ").size());
            t.file = rest.substr(0, rest.find(" encoder="));
            t.file_mib = mib_of(t.file);
        }
        if (!line->starts_with("virodada: RSS")) last = *line;
    }
    auto status = child->wait();
    if (!status) {
        t.error = fmt::format("{:#}", status.error());
        return t;
    }
    t.cpu = status->cpu_seconds;
    t.peak_mib = double(status->peak_rss_kib) / 1024.0;
    if (stopped && saved) t.stop_to_saved = secs(*saved - *stopped);
    t.ok = status->success() && saved;
    if (!t.ok) t.error = fmt::format("exit {}: {}", status->shell_code(), last);
    return t;
}

Take run_ffmpeg(const fs::path& dir, int seconds) {
    Take t;
    const char* display = std::getenv("DISPLAY");
    const char* mic = std::getenv("VIRODADA_TEST_MIC");
    const char* sink = std::getenv("VIRODADA_TEST_SINK");
    std::string system = std::string(sink ? sink : "default") + ".monitor";
    sys::SpawnOptions o;
    o.in = sys::Stdio::pipe();
    o.out = sys::Stdio::pipe();
    o.err = sys::Stdio::null();
    auto child = sys::Child::start(
        {"ffmpeg", "-hide_banner", "-nostats", "-progress", "pipe:1", "-f", "x11grab", "-framerate",
         std::to_string(kFps), "-video_size", g_size, "-i", display ? display : ":0", "-f", "pulse", "-i",
         mic ? mic : "default", "-f", "pulse", "-i", system, "-filter_complex", "[1:a][2:a]amix=inputs=2[a]", "-map",
         "0:v", "-map", "[a]", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac",
         "-movflags",
         "empty_moov+default_base_moof", "-frag_duration", "2000000", "-y", (dir / "ffmpeg.mp4").string()},
        o);
    if (!child) {
        t.error = fmt::format("{:#}", child.error());
        return t;
    }
    Lines out(child->stdout_pipe().get());
    std::optional<Clock::time_point> first, stop;
    while (!out.ended()) {
        auto wait = std::chrono::milliseconds(200);
        if (first && !stop) {
            auto left = *first + std::chrono::seconds(seconds) - Clock::now();
            if (left <= Clock::duration::zero()) {
                stop = Clock::now();
                (void)sys::write_all(child->stdin_pipe().get(), std::as_bytes(std::span("q", 1)));
                child->stdin_pipe().reset();
                continue;
            }
            wait = std::chrono::duration_cast<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1);
        }
        auto line = out.next(wait);
        if (!line) continue;
        if (!first && line->starts_with("frame=") && number_after(*line, "frame=").value_or(0) > 0)
            first = Clock::now();
        if (line->starts_with("drop_frames=")) t.dropped = number_after(*line, "drop_frames=").value_or(-1);
    }
    auto status = child->wait();
    auto saved = Clock::now();
    if (!status) {
        t.error = fmt::format("{:#}", status.error());
        return t;
    }
    t.cpu = status->cpu_seconds;
    t.peak_mib = double(status->peak_rss_kib) / 1024.0;
    t.file = dir / "ffmpeg.mp4";
    t.file_mib = mib_of(t.file);
    if (stop) t.stop_to_saved = secs(saved - *stop);
    t.ok = status->success() && stop;
    if (!t.ok) t.error = fmt::format("exit {}", status->shell_code());
    return t;
}

void print_row(const char* name, const Take& t) {
    if (!t.ok) {
        std::printf("  %-9s failed: %s\n", name, t.error.c_str());
        return;
    }
    std::printf("  %-9s %7.2f %10.1f MiB %8ld %10.3f s %8.1f MiB %6ld of %ld\n", name, t.cpu, t.peak_mib, t.dropped,
                t.stop_to_saved, t.file_mib, t.distinct, t.pictures);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: take_bench VIRODADA [seconds]\n");
        return 2;
    }
    const int seconds = argc > 2 ? vd_bench::count_arg("take_bench", "the seconds", argv[2]) : 30;
    if (argc > 3) g_size = argv[3];
    g_editable = argc > 4 && std::string_view(argv[4]) == "editable";
    const fs::path dir = fs::temp_directory_path() / ("virodada-take-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);

    // FFmpeg first: run after our take, its grab of the screen came out
    // mostly still (1.6 MiB beside our 11 MiB for 20 s), for a reason not
    // yet found; run first, both files hold the moving picture.
    Take ff = run_ffmpeg(dir, seconds);
    Take ours = run_ours(argv[1], dir / "ours", seconds);

    std::printf("%d s take of a moving %s screen with microphone and system audio%s (load average %.1f)\n", seconds,
                g_size.c_str(), g_editable ? ", ours editable" : "", load_average());
    count_pictures(ours);
    count_pictures(ff);
    std::printf("  %-9s %7s %14s %8s %12s %12s %s\n", "", "CPU s", "peak RSS", "dropped", "stop->saved", "file",
                "  distinct pictures");
    print_row("virodada", ours);
    print_row("ffmpeg", ff);
    std::vector<std::string> refused;
    if (ours.ok && ff.ok) {
        for (auto why : {not_comparable("virodada", ours, ff), not_comparable("ffmpeg", ff, ours)})
            if (why) refused.push_back(*why);
        if (ff.cpu <= 0 || ff.peak_mib <= 0) refused.push_back("ffmpeg took no time or memory");
    }
    for (const auto& why : refused) std::printf("  not compared: %s\n", why.c_str());
    if (ours.ok && ff.ok && refused.empty()) {
        std::printf("  ratio virodada/ffmpeg: CPU %.3f (goal <= 1.0), peak RSS %.3f (goal <= 0.5)\n", ours.cpu / ff.cpu,
                    ours.peak_mib / ff.peak_mib);
        std::printf("  goals: no dropped frame (%s), stop->saved < 1 s (%s)\n", ours.dropped == 0 ? "met" : "missed",
                    ours.stop_to_saved >= 0 && ours.stop_to_saved < 1.0 ? "met" : "missed");
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return ours.ok && ff.ok && refused.empty() ? 0 : 1;
}
