#include "loudness/dsp/dsp.hpp"

#include <algorithm>
#include <cmath>

namespace virodada::loudness::dsp {

namespace {
constexpr double kCloseEnoughLu = 0.1;
constexpr double kMinSlope = 0.25;
constexpr double kNoChange = 2.220446049250313e-16;
}  // namespace

std::optional<double> refine(std::optional<Trial> previous, double gain, double loudness) {
    double error = kTargetLufs - loudness;
    if (!std::isfinite(loudness) || std::abs(error) <= kCloseEnoughLu) return std::nullopt;
    // The limiter makes loudness grow slower than the gain; the slope of the
    // last two trials tells by how much, within sane bounds.
    double divisor = 1.0;
    if (previous) {
        double slope = (loudness - previous->second) / (gain - previous->first);
        if (std::isfinite(slope)) {
            slope = std::max(slope, kMinSlope);
            if (slope <= 1.0) divisor = slope;
        }
    }
    double next = std::min(gain + error / divisor, kMaxGainDb);
    if (std::abs(next - gain) <= kNoChange) return std::nullopt;
    return next;
}

}  // namespace virodada::loudness::dsp
