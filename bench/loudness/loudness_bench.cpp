// Normalises one long take with our loudness pass and with ffmpeg's
// two-pass loudnorm, in the same run, and prints the wall-time ratio. Fails
// when a side took no time or left a file whose loudness cannot be read.
//
//   loudness_bench [minutes] [work folder]
// (VIRODADA_BENCH_SMOKE=1: a 4-second take in a folder of its own)
//
// Build it optimised (-DCMAKE_BUILD_TYPE=Release -DVIRODADA_SANITIZE=OFF).

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/sys/child.hpp"
#include "bench/common/smoke.hpp"
#include "loudness/normalize.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using virodada::sys::Output;

// A program's standard output and error together; a program that cannot be
// started reads as status 127 with the reason as its output.
Output run(const std::vector<std::string>& argv) {
    auto r = virodada::sys::run_to_completion(argv, {.err = virodada::sys::Stdio::as_stdout()});
    if (r) return std::move(*r);
    return {.status = {.code = 127}, .out = r.error().to_string()};
}

bool must(const Output& r, const char* what) {
    if (r.status.success()) return true;
    fmt::print(stderr, "{} failed:\n{}\n", what, r.out);
    return false;
}

// The writer's layout: screen, clean screen, mixed audio, microphone and
// system audio, fragmented in 2-second fragments.
bool make_take(const fs::path& path, int seconds) {
    std::string d = std::to_string(seconds);
    std::string speechy = fmt::format(
        "anoisesrc=color=pink:amplitude=0.05:seed=3:r=48000:d={0},aformat=channel_layouts=stereo,"
        "volume='0.4+0.6*abs(sin(2*PI*0.3*t))':eval=frame", seconds);
    std::vector<std::string> argv = {
        "ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
        "-f", "lavfi", "-i", "testsrc=size=320x180:rate=30:duration=" + d,
        "-f", "lavfi", "-i", speechy,
        "-f", "lavfi", "-i", "sine=frequency=300:sample_rate=48000:duration=" + d + ",aformat=channel_layouts=stereo",
        "-f", "lavfi", "-i", "sine=frequency=700:sample_rate=48000:duration=" + d + ",aformat=channel_layouts=stereo",
        "-map", "0:v", "-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "3:a",
        "-c:v", "libx264", "-preset", "ultrafast", "-g", "60", "-bf", "0", "-pix_fmt", "yuv420p",
        "-c:a", "aac", "-b:a", "128k", "-ar", "48000", "-ac", "2",
        "-disposition:v:0", "default", "-disposition:v:1", "0",
        "-disposition:a:0", "default", "-disposition:a:1", "0", "-disposition:a:2", "0",
        "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "2000000",
        path.string()};
    return must(run(argv), "making the take");
}

// The value of "key" : "value" in loudnorm's JSON summary.
std::string json_field(const std::string& text, const std::string& key) {
    auto at = text.rfind("\"" + key + "\"");
    if (at == std::string::npos) return "";
    auto open = text.find('"', text.find(':', at) + 1);
    auto close = text.find('"', open + 1);
    return open == std::string::npos || close == std::string::npos ? "" : text.substr(open + 1, close - open - 1);
}

// The word after `key` in ffmpeg's ebur128 summary.
std::string summary_field(const std::string& tail, const std::string& key) {
    auto at = tail.find(key);
    if (at == std::string::npos) return "?";
    auto begin = tail.find_first_not_of(' ', at + key.size());
    auto end = tail.find(' ', begin);
    return tail.substr(begin, end - begin);
}

bool loudnorm_two_pass(const fs::path& in, const fs::path& out, const std::vector<std::string>& coder) {
    const std::string target = "I=-16:TP=-1:LRA=11";
    auto first = run({"ffmpeg", "-hide_banner", "-nostats", "-i", in.string(), "-map", "0:a:0",
                      "-af", "loudnorm=" + target + ":print_format=json", "-f", "null", "-"});
    if (!must(first, "loudnorm first pass")) return false;
    std::string measured = fmt::format(
        "loudnorm={}:measured_I={}:measured_TP={}:measured_LRA={}:measured_thresh={}:offset={}:linear=true,"
        "aresample=48000",
        target, json_field(first.out, "input_i"), json_field(first.out, "input_tp"),
        json_field(first.out, "input_lra"), json_field(first.out, "input_thresh"),
        json_field(first.out, "target_offset"));
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", in.string(),
                                     "-map", "0", "-c", "copy", "-c:a:0", "aac", "-b:a:0", "192k"};
    argv.insert(argv.end(), coder.begin(), coder.end());
    argv.insert(argv.end(), {"-filter:a:0", measured, "-movflags", "+faststart", out.string()});
    return must(run(argv), "loudnorm second pass");
}

std::string reading(const fs::path& p) {
    auto r = run({"ffmpeg", "-hide_banner", "-nostats", "-i", p.string(), "-map", "0:a:0",
                  "-af", "ebur128=peak=true", "-f", "null", "-"});
    auto at = r.out.rfind("Summary:");
    if (at == std::string::npos) return "unreadable";
    std::string tail = r.out.substr(at);
    return fmt::format("{} LUFS, {} dBTP", summary_field(tail, "I:"), summary_field(tail, "Peak:"));
}

// Peak resident memory of this process so far; the other programs the
// benchmark runs are processes of their own and do not count.
double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = vd_bench::smoke() && argc == 1;
    int minutes = argc > 1 ? std::atoi(argv[1]) : 10;
    fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "virodada-loudness-bench";
    if (minutes <= 0) {
        fmt::print(stderr, "usage: loudness_bench [minutes] [work folder]\n");
        return 2;
    }
    // The short run's take is its own, and goes with it.
    if (smoke) work = fs::temp_directory_path() / fmt::format("virodada-loudness-smoke-{}", getpid());
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            if (!dir.empty()) fs::remove_all(dir, ec);
        }
    } cleanup{smoke ? work : fs::path()};
    const int seconds = smoke ? 4 : minutes * 60;
    fs::create_directories(work);
    fs::path source = work / (smoke ? std::string("take-4s.mp4") : fmt::format("take-{}min.mp4", minutes));
    if (!fs::exists(source)) {
        fmt::print("making a {}-second take in {} …\n", seconds, source.string());
        if (!make_take(source, seconds)) return 1;
    }
    fs::path ours = work / "ours.mp4";
    fs::path theirs = work / "loudnorm.mp4";
    fs::copy_file(source, ours, fs::copy_options::overwrite_existing);
    fmt::print("take: {}, {:.1f} MB, {}\n", source.string(), static_cast<double>(fs::file_size(source)) / 1e6,
               reading(source));

    auto t0 = Clock::now();
    auto outcome = virodada::loudness::normalize(ours);
    double ours_s = seconds_since(t0);
    if (!outcome) {
        fmt::print(stderr, "loudness pass failed: {:#}\n", outcome.error());
        return 1;
    }
    const std::string ours_reading = reading(ours);
    fmt::print("ours:     {:7.2f} s  (dry runs {}, encodes {}, gain {:+.2f} dB, peak RSS {:.1f} MiB) -> {}\n",
               ours_s, outcome->dry_runs, outcome->encodes, outcome->gain_db, peak_rss_mib(), ours_reading);

    // loudnorm as usually run (ffmpeg's default AAC coder), and with the
    // same AAC coder as our pass, so the encoder's share is plain to see.
    auto t1 = Clock::now();
    if (!loudnorm_two_pass(source, theirs, {})) return 1;
    double theirs_s = seconds_since(t1);
    const std::string theirs_reading = reading(theirs);
    fmt::print("loudnorm: {:7.2f} s  (two passes, default AAC coder) -> {}\n", theirs_s, theirs_reading);
    auto t2 = Clock::now();
    if (!loudnorm_two_pass(source, theirs, {"-aac_coder:a:0", "fast"})) return 1;
    double same_s = seconds_since(t2);
    fmt::print("loudnorm: {:7.2f} s  (two passes, fast AAC coder as ours) -> {}\n", same_s, reading(theirs));
    fmt::print("speed-up: {:.2f}x against loudnorm as usually run, {:.2f}x with the same AAC coder "
               "(goal: at least 5x)\n", theirs_s / ours_s, same_s / ours_s);
    vd_bench::Measured measured("loudness_bench");
    measured(ours_s > 0 && theirs_s > 0 && same_s > 0, "a pass that took no time");
    measured(ours_reading != "unreadable" && theirs_reading != "unreadable", "a file whose loudness cannot be read");
    return measured.code();
}
