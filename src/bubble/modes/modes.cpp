/*
 * Turns the formats and rate ranges a webcam reports into modes, orders them for the capture
 * session and picks the frame duration to set. A candidate takes from its ranges the rate nearest
 * to 30 frames per second; ranking then weighs rate against picture size, and the duration is
 * looked up in the same kind of ranges. The mode the camera really runs in is read back separately
 * and worded for the settings. Nothing here keeps state between calls, and a rate of 0 stands for
 * unknown.
 */
#include "bubble/modes/modes.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

namespace virodada::bubble::modes {

namespace {

// Slack in frames per second, so that 29.97 still matches 30.
constexpr double kRateTolerance = 0.05;
constexpr double kIntegralTolerance = 0.001;

bool usable(float fps) { return std::isfinite(fps) && fps > 0; }

// 30 clamped into the range, or 0 for a range without usable rates.
double range_rate(double min_rate, double max_rate) {
    if (!(std::isfinite(min_rate) && min_rate > 0 && std::isfinite(max_rate) && max_rate > 0)) return 0;
    double lo = std::min(min_rate, max_rate), hi = std::max(min_rate, max_rate);
    // A range of 5 to 15 gives 15, 15 to 60 gives 30 and 60 to 120 gives 60. Ends given in reverse
    // order work too, because they are sorted first.
    return std::clamp(kWantedFps, lo, hi);
}

bool valid_duration(const Duration& d) { return d.valid && d.value >= 1 && d.timescale >= 1; }

bool definite(const Duration& d) {
    return valid_duration(d) && !d.positive_infinity && !d.negative_infinity && !d.indefinite;
}

}  // namespace

const char* label(ModeFormat f) {
    switch (f) {
        case ModeFormat::Mjpg:
            return "MJPG";
        case ModeFormat::Yuyv:
            return "YUYV";
        case ModeFormat::Bgra:
            return "BGRA";
        case ModeFormat::Other:
            break;
    }
    return "other";
}

std::string fourcc_label(uint32_t code) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        auto c = uint8_t(code >> shift);
        // A space (32) also leads to the hexadecimal form, so a label never holds blanks.
        if (c < 33 || c > 126) return fmt::format("0x{:08x}", code);
        s.push_back(char(c));
    }
    return s;
}

ModeFormat subtype_format(uint32_t subtype) {
    std::string l = fourcc_label(subtype);
    if (l == "MJPG" || l == "jpeg") return ModeFormat::Mjpg;
    if (l == "YUYV" || l == "2vuy" || l == "yuvs") return ModeFormat::Yuyv;
    if (l == "BGRA") return ModeFormat::Bgra;
    return ModeFormat::Other;
}

nlohmann::json fps_fact(float fps) { return usable(fps) ? nlohmann::json(fps) : nlohmann::json("unknown"); }

std::optional<CameraMode> candidate_mode(int64_t width, int64_t height, uint32_t subtype,
                                         const std::vector<RateRange>& ranges) {
    if (width < 1 || height < 1) return std::nullopt;
    CameraMode m{uint32_t(width), uint32_t(height), 0.0f, subtype_format(subtype)};
    double best = 0;
    for (const RateRange& r : ranges) {
        double rate = range_rate(r.min_rate, r.max_rate);
        if (rate <= 0) continue;
        // Rates of 20 and 40 tie; the earlier range then stays.
        if (best <= 0 || std::fabs(rate - kWantedFps) < std::fabs(best - kWantedFps)) best = rate;
    }
    m.fps = float(best);
    return m;
}

std::vector<CameraMode> rank_modes(const std::vector<CameraMode>& modes, uint32_t target) {
    std::vector<size_t> order(modes.size());
    std::iota(order.begin(), order.end(), 0);
    auto side = [](const CameraMode& m) { return std::min(m.width, m.height); };
    // Distance from 30 in whole thousandths, so float noise can't decide the order: 29.97 gives
    // 30, and 60 gives 30000.
    auto rate_key = [](const CameraMode& m) { return std::llround(std::fabs(double(m.fps) - kWantedFps) * 1000.0); };
    std::stable_sort(order.begin(), order.end(), [&](size_t ia, size_t ib) {
        const CameraMode &a = modes[ia], &b = modes[ib];
        if (usable(a.fps) != usable(b.fps)) return usable(a.fps);
        bool big_a = side(a) >= target, big_b = side(b) >= target;
        // Size is judged before rate: for a target of 720, 1280x720 at 15 goes before 640x480 at
        // 30.
        if (big_a != big_b) return big_a;
        if (rate_key(a) != rate_key(b)) return rate_key(a) < rate_key(b);
        // At equal rates the smallest of the big enough modes goes first, but the largest of the
        // too small ones: 1280x720 before 1920x1080, and 640x480 before 320x240.
        if (side(a) != side(b)) return big_a ? side(a) < side(b) : side(a) > side(b);
        if (a.format != b.format) return uint8_t(a.format) < uint8_t(b.format);
        return ia < ib;
    });
    std::vector<CameraMode> out;
    for (size_t i : order) out.push_back(modes[i]);
    return out;
}

std::optional<Duration> frame_duration(const std::vector<RateRange>& all, double f) {
    std::vector<RateRange> ranges;
    for (const RateRange& r : all)
        if (valid_duration(r.min_duration) && valid_duration(r.max_duration)) ranges.push_back(r);
    if (ranges.empty()) return std::nullopt;
    auto lo = [](const RateRange& r) { return std::min(r.min_rate, r.max_rate); };
    auto hi = [](const RateRange& r) { return std::max(r.min_rate, r.max_rate); };
    const RateRange* pick = nullptr;
    for (const RateRange& r : ranges)
        if (lo(r) - kRateTolerance <= f && f <= hi(r) + kRateTolerance) {
            pick = &r;
            break;
        }
    // A sole range is used even when the rate lies outside it; among several, the one whose own
    // best rate is nearest wins.
    if (!pick && ranges.size() == 1) pick = &ranges[0];
    if (!pick) {
        double best = 0;
        for (const RateRange& r : ranges) {
            double d = std::fabs(range_rate(r.min_rate, r.max_rate) - f);
            if (!pick || d < best) {
                pick = &r;
                best = d;
            }
        }
    }
    const RateRange& r = *pick;
    // The highest rate has the shortest duration, so the two are paired crosswise. Returning the
    // range's own value keeps a fraction such as 1001/30000 exact.
    if (std::fabs(f - r.max_rate) < kRateTolerance) return r.min_duration;
    if (std::fabs(f - r.min_rate) < kRateTolerance) return r.max_duration;
    double rounded = std::round(f);
    if (std::fabs(f - rounded) < kIntegralTolerance && rounded >= 1 && lo(r) - kRateTolerance <= rounded &&
        rounded <= hi(r) + kRateTolerance)
        return Duration{1, int32_t(rounded)};
    // Between the ends, a fractional rate snaps to the nearer one: 12.5 in 5 to 15 takes the
    // duration for 15. Halfway goes to the faster end.
    return std::fabs(f - r.min_rate) >= std::fabs(r.max_rate - f) ? r.min_duration : r.max_duration;
}

std::optional<CameraMode> readback_mode(int64_t width, int64_t height, uint32_t subtype, const Duration& active_min,
                                        const Duration& active_max) {
    if (width < 1 || height < 1) return std::nullopt;
    CameraMode m{uint32_t(width), uint32_t(height), 0.0f, subtype_format(subtype)};
    if (definite(active_min) && definite(active_max)) {
        double a = double(active_min.timescale) / double(active_min.value);
        double b = double(active_max.timescale) / double(active_max.value);
        // The rate counts as known only when both durations agree, that is, when the camera is
        // held to one fixed rate.
        if (std::fabs(a - b) <= kRateTolerance) m.fps = float(a);
    }
    return m;
}

std::optional<std::string> camera_row_note(const std::optional<CameraMode>& mode,
                                           const std::optional<std::string>& error, uint32_t target_side) {
    if (error && !error->empty()) return *error;
    if (!mode) return std::nullopt;
    std::string fps;
    if (!usable(mode->fps))
        fps = "unknown";
    else if (std::fabs(mode->fps - std::round(mode->fps)) < kIntegralTolerance)
        fps = fmt::format("{:.0f}", std::round(mode->fps));
    else
        fps = fmt::format("{:.2f}", mode->fps);
    std::string note = fmt::format("{}x{} {} {} fps", mode->width, mode->height, label(mode->format), fps);
    if (std::min(mode->width, mode->height) < target_side) note += " (below target)";
    return note;
}

}  // namespace virodada::bubble::modes
