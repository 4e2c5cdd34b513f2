#pragma once
// Reading back a take that recorded another computer's display: where the
// take's video went, its length, and whether its pictures are `serve`'s test
// pattern (checked with ffmpeg and ffprobe).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <ranges>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sys/child.hpp"
#include "testing/child_process.hpp"
#include "testing/wait.hpp"

namespace vd_test {

// How long after the switch the other side's pictures may begin: its login,
// serve's start, its indicator and its encoder. A sanitizer build's on a
// busy machine was seen past 10 s; a take that checks the remote stretch
// lasts this much longer.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kRemoteStart = 20;
#else
inline constexpr int kRemoteStart = 4;
#endif

// A take that records the other side to its end is asked for this long and
// ended by a stop signal once the other side's pictures have been in it a
// while: when they begin depends on how fast the other side starts, which
// on a busy machine in a sanitizer build is many seconds, and a fixed length
// would have to allow the slowest start on every machine.
inline constexpr int kLongTake = 120;

// What the take says when the other side's first picture has arrived.
inline constexpr std::string_view kFirstPicture = "virodada: first picture from ";

// Ends the running take `take`, `after` its standard error `err` says
// `line`, with SIGINT as a user's Ctrl-C; what the take then wrote decides
// the test. At the take's own length it is ended however things went.
inline Outcome stop_after(Child& take, const std::filesystem::path& err, std::string_view line,
                          std::chrono::seconds after) {
    if (wait_until([&] { return read_file(err).find(line) != std::string::npos; }, std::chrono::seconds(kLongTake))) {
        std::this_thread::sleep_for(after);
    }
    ::kill(take.pid(), SIGINT);
    return take.wait();
}

// The length a take ended by a stop signal reports recording, or nothing.
inline std::optional<double> stopped_at(const Outcome& o) {
    std::smatch m;
    static const std::regex early("virodada: stopped early by SIG[A-Z]+ at ([0-9.]+) s of ");
    if (std::regex_search(o.err, m, early)) return std::stod(m[1].str());
    return std::nullopt;
}

// A take's times from its start to half a second before its end `secs`:
// every second, then that last half second.
inline std::vector<double> every_second_of(double secs) {
    std::vector<double> out;
    for (double t = 0; t < secs - 0.5; t += 1) out.push_back(t);
    out.push_back(std::max(0.0, secs - 0.5));
    return out;
}

// The video the take reported writing, or an empty path.
inline std::filesystem::path video_of(const Outcome& o) {
    std::smatch m;
    static const std::regex wrote("virodada: wrote (.*) encoder=");
    if (std::regex_search(o.err, m, wrote)) return m[1].str();
    return {};
}

// A 32 × 18 RGB picture of the take at `secs`.
inline std::vector<uint8_t> picture_at(const std::filesystem::path& video, double secs) {
    auto r = virodada::sys::run_to_completion({"ffmpeg", "-v", "error", "-ss", std::to_string(secs), "-i",
                                               video.string(), "-frames:v", "1", "-vf", "scale=32:18", "-f",
                                               "rawvideo", "-pix_fmt", "rgb24", "-"});
    if (!r || !r->status.success()) return {};
    return {r->out.begin(), r->out.end()};
}

// serve's test pattern: green grows from left to right, red from top to
// bottom. The test desktop has nothing of the kind.
inline bool is_test_pattern(const std::vector<uint8_t>& p) {
    if (p.size() != 32 * 18 * 3) return false;
    auto at = [&](int x, int y, int c) { return int(p[(size_t(y) * 32 + x) * 3 + c]); };
    return at(29, 10, 1) - at(2, 10, 1) > 120 && at(16, 16, 0) - at(16, 1, 0) > 120;
}

// Whether any of the pictures at `times` is the test pattern.
template <std::ranges::input_range Times>
bool pattern_among(const std::filesystem::path& video, const Times& times) {
    for (double t : times) {
        if (is_test_pattern(picture_at(video, t))) return true;
    }
    return false;
}
inline bool pattern_among(const std::filesystem::path& video, std::initializer_list<double> times) {
    return pattern_among<std::initializer_list<double>>(video, times);
}

// Whether, from the first of the pictures at `times` that is the test
// pattern, every later one is too: the other side's pictures began (when
// depends on how fast its serve started) and lasted to the end.
template <std::ranges::input_range Times>
bool pattern_from_its_start_to(const std::filesystem::path& video, const Times& times) {
    bool started = false;
    for (double t : times) {
        bool pattern = is_test_pattern(picture_at(video, t));
        if (started && !pattern) return false;
        started = started || pattern;
    }
    return started;
}

inline double duration_of(const std::filesystem::path& video) {
    auto r = virodada::sys::run_to_completion(
        {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", video.string()});
    return r && r->status.success() ? std::atof(r->out.c_str()) : 0;
}

// The take's length; the end of a remote capture (its goodbye, then up to
// 2 s for the child) may come after the take's own deadline.
inline void expect_duration(const std::filesystem::path& video, double secs) {
    const double d = duration_of(video);
    EXPECT_GE(d, secs - 0.5);
    EXPECT_LE(d, secs + 3.0);
}

}  // namespace vd_test
