#include "loudness/dsp/dsp.hpp"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace virodada::loudness::dsp {

namespace {

const char* meter_text(int code) {
    switch (code) {
    case EBUR128_ERROR_NOMEM: return "out of memory";
    case EBUR128_ERROR_INVALID_MODE: return "invalid mode";
    case EBUR128_ERROR_INVALID_CHANNEL_INDEX: return "invalid channel index";
    case EBUR128_ERROR_NO_CHANGE: return "no change";
    default: return "unknown error";
    }
}

std::unexpected<Error> meter_error(int code) {
    return failf("meter: {} ({})", meter_text(code), code);
}

}  // namespace

namespace {
template <class P>
ebur128_state* state(const P& p) { return static_cast<ebur128_state*>(p.get()); }
}  // namespace

void Meter::Free::operator()(void* p) const {
    auto* st = static_cast<ebur128_state*>(p);
    if (st) ebur128_destroy(&st);
}

Result<Meter> Meter::create(bool true_peak) {
    int mode = EBUR128_MODE_I | (true_peak ? EBUR128_MODE_TRUE_PEAK : 0);
    ebur128_state* st = ebur128_init(2, kSampleRate, mode);
    if (!st) return fail("meter: cannot create the loudness meter");
    return Meter(st, true_peak);
}

Result<void> Meter::add(std::span<const float> interleaved) {
    if (interleaved.empty()) return {};
    int rc = ebur128_add_frames_float(state(state_), interleaved.data(), interleaved.size() / 2);
    if (rc != EBUR128_SUCCESS) return meter_error(rc);
    return {};
}

Result<std::pair<double, double>> Meter::finish() {
    double loudness = 0;
    int rc = ebur128_loudness_global(state(state_), &loudness);
    if (rc != EBUR128_SUCCESS) return meter_error(rc);
    if (!true_peak_) return std::pair{loudness, -std::numeric_limits<double>::infinity()};
    double peak = 0;
    for (unsigned ch = 0; ch < 2; ++ch) {
        double p = 0;
        rc = ebur128_true_peak(state(state_), ch, &p);
        if (rc != EBUR128_SUCCESS) return meter_error(rc);
        peak = std::max(peak, p);
    }
    return std::pair{loudness, 20.0 * std::log10(peak)};
}

}  // namespace virodada::loudness::dsp
