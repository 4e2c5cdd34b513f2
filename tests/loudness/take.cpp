/*
 * Runs ffmpeg as a child process to render short recordings and to measure or extract what they
 * hold. Sources are passed around as lavfi expression strings: one helper computes its string
 * directly, another renders a file, measures it and returns a string that still reads that file,
 * so the scratch directory must outlive the take built from it. Each helper that starts ffmpeg
 * goes through run_program and judges the result by its exit status.
 */
#include "loudness/take.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/sys/child.hpp"

namespace vd_test {

Run run_program(const std::vector<std::string>& argv) {
    Run r;
    auto done = virodada::sys::run_to_completion(argv, {.err = virodada::sys::Stdio::as_stdout()});
    if (!done) {
        // A program that could not be run gets 127, as in a shell, so callers need only test the
        // status.
        r.status = 127;
        r.output = done.error().to_string();
        return r;
    }
    r.output = std::move(done->out);
    // A child that did not exit by itself, such as one killed by a signal, becomes -1 and never
    // passes for success.
    r.status = done->status.exited() ? done->status.code : -1;
    return r;
}

std::string tone(double lufs, double seconds) {
    // A stereo 1 kHz sine of amplitude A reads 20*log10(A) LUFS.
    double a = std::pow(10.0, lufs / 20.0);
    // For -20 LUFS the amplitude is 10^(-20/20) = 0.1; the bar separates the two channels'
    // expressions.
    return fmt::format("aevalsrc=exprs={0}*sin(2*PI*1000*t)|{0}*sin(2*PI*1000*t):s=48000:d={1}", a, seconds);
}

std::string noise(double lufs, double seconds, const fs::path& scratch) {
    std::string src = fmt::format("anoisesrc=color=pink:amplitude=0.3:seed=11:r=48000:d={},aformat=channel_layouts=stereo", seconds);
    fs::path wav = scratch / "noise.wav";
    auto made = run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", src, wav.string()});
    EXPECT_EQ(made.status, 0) << made.output;
    auto reading = ffmpeg_loudness(wav);
    EXPECT_TRUE(reading);
    // A file measured at -23 with a target of -16 gets +7 dB. Without a reading the gain stays 0,
    // and the test has already failed.
    double gain = reading ? lufs - reading->integrated : 0;
    return fmt::format("amovie={},volume={}dB", wav.string(), gain);
}

void make_take(const fs::path& path, const TakeSpec& spec) {
    std::string video = fmt::format("testsrc=size=160x90:rate=30:duration={}", spec.seconds);
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
                                     "-f", "lavfi", "-i", video};
    if (spec.audio) {
        std::string mixed = spec.mixed + (spec.extra_filter.empty() ? "" : "," + spec.extra_filter);
        std::string mic = fmt::format("sine=frequency=300:sample_rate=48000:duration={},aformat=channel_layouts=stereo", spec.seconds);
        std::string sys = fmt::format("sine=frequency=700:sample_rate=48000:duration={},aformat=channel_layouts=stereo", spec.seconds);
        for (const auto& s : {mixed, mic, sys}) {
            argv.insert(argv.end(), {"-f", "lavfi", "-i", s});
        }
    }
    // The one video input is mapped twice to give two screen tracks. Map order sets the output
    // stream indexes that the disposition and metadata options below rely on.
    argv.insert(argv.end(), {"-map", "0:v", "-map", "0:v"});
    if (spec.audio) argv.insert(argv.end(), {"-map", "1:a", "-map", "2:a", "-map", "3:a"});
    // A keyframe every 60 frames at 30 fps is one every 2 s, matching the fragment duration of
    // 2000000 microseconds.
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "60", "-bf", "0",
                             "-pix_fmt", "yuv420p", "-disposition:v:0", "default", "-disposition:v:1", "0",
                             "-metadata:s:v:0", "handler_name=Screen", "-metadata:s:v:1", "handler_name=Clean screen"});
    if (spec.audio) {
        argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "128k", "-ar", "48000", "-ac", "2",
                                 "-disposition:a:0", "default", "-disposition:a:1", "0", "-disposition:a:2", "0",
                                 "-metadata:s:a:1", "handler_name=Microphone", "-metadata:s:a:2", "handler_name=System audio",
                                 "-metadata:s:a:0", "language=eng"});
    }
    argv.insert(argv.end(), {"-shortest", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                             "-frag_duration", "2000000", path.string()});
    auto made = run_program(argv);
    // A fatal assertion returns only from this function, so the caller runs on unless it checks.
    ASSERT_EQ(made.status, 0) << made.output;
}

std::optional<Reading> ffmpeg_loudness(const fs::path& path, const std::string& stream) {
    auto r = run_program({"ffmpeg", "-hide_banner", "-nostats", "-i", path.string(), "-map", stream,
                          "-af", "ebur128=peak=true", "-f", "null", "-"});
    if (r.status != 0) return std::nullopt;
    // The filter also logs running values with the same labels, so the search starts at the final
    // summary.
    auto summary = r.output.rfind("Summary:");
    if (summary == std::string::npos) return std::nullopt;
    std::string tail = r.output.substr(summary);
    auto number_after = [&](const std::string& key) -> std::optional<double> {
        auto at = tail.find(key);
        if (at == std::string::npos) return std::nullopt;
        const char* p = tail.c_str() + at + key.size();
        while (*p == ' ') ++p;
        // Silence reads as minus infinity, which is a valid value and not a missing one.
        if (std::strncmp(p, "-inf", 4) == 0) return -std::numeric_limits<double>::infinity();
        char* end = nullptr;
        double v = std::strtod(p, &end);
        if (end == p) return std::nullopt;
        return v;
    };
    auto integrated = number_after("I:");
    auto peak = number_after("Peak:");
    if (!integrated || !peak) return std::nullopt;
    return Reading{*integrated, *peak};
}

std::string stream_bytes(const fs::path& path, const std::string& stream) {
    fs::path out = path.string() + ".stream.bin";
    auto r = run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", path.string(),
                          "-map", stream, "-c", "copy", "-f", "data", out.string()});
    EXPECT_EQ(r.status, 0) << r.output;
    FILE* f = std::fopen(out.c_str(), "rb");
    std::string bytes;
    if (f) {
        char buf[65536];
        // Appending by length keeps zero bytes in the packets.
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
        std::fclose(f);
    }
    fs::remove(out);
    return bytes;
}

}  // namespace vd_test
