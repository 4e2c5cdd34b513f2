#pragma once
// Reading back a take that recorded another computer's display: where the
// take's video went, its length, and whether its pictures are `serve`'s test
// pattern (checked with ffmpeg and ffprobe).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <ranges>
#include <regex>
#include <string>
#include <vector>

#include "base/sys/child.hpp"
#include "testing/child_process.hpp"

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
inline bool pattern_from_its_start_to(const std::filesystem::path& video, std::initializer_list<double> times) {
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
