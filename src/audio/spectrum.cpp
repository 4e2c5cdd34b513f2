/*
 * Windows a frame, transforms it and checks how much of its energy sits in a few bins. Both tests
 * compare against the total, so loudness barely matters. Calls share the member buffers, so one
 * instance cannot serve two at once.
 */
#include "audio/spectrum.hpp"

#include <cfloat>
#include <cmath>
#include <numbers>

extern "C" {
#include <libavutil/tx.h>
}

namespace virodada::audio::spectrum {

Spectrum::Spectrum() {
    for (size_t i = 0; i < kFrame; ++i)
        window_[i] = float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(kFrame - 1)));
    AVTXContext* ctx = nullptr;
    float scale = 1.0f;
    av_tx_fn fn = nullptr;
    // On failure tx_ and fn_ both stay null, which is_tonal checks before transforming.
    if (av_tx_init(&ctx, &fn, AV_TX_FLOAT_RDFT, 0, int(kSize), &scale, 0) == 0) {
        tx_.reset(ctx);
        fn_ = fn;
    }
}

Spectrum::~Spectrum() = default;

bool Spectrum::is_tonal(const float* frame) {
    input_.fill(0.0f);
    for (size_t i = 0; i < kFrame; ++i) input_[i] = frame[i] * window_[i];
    // Without a transform there is no way to tell: counting the frame as a
    // tone keeps the leveler from reacting to it.
    if (!tx_ || !fn_) return true;
    fn_(tx_.get(), output_.data(), input_.data(), sizeof(float));

    std::array<double, kBins> energy{};
    double total = 0.0;
    for (size_t k = 0; k < kBins; ++k) {
        energy[k] = double(std::norm(output_[k]));
        total += energy[k];
    }
    if (total <= double(FLT_MIN)) return false;
    double best = 0.0;
    for (size_t k = 0; k + 2 < kBins; ++k) best = std::max(best, energy[k] + energy[k + 1] + energy[k + 2]);
    if (best > 0.95 * total) return true;
    double low = 0.0;
    // At 48 kHz a bin spans 93.75 Hz, so bins 0 to 4 reach 375 Hz; this catches hums whose
    // partials spread beyond three bins.
    for (size_t k = 0; k <= 4; ++k) low += energy[k];
    return low > 0.99 * total;
}

}  // namespace virodada::audio::spectrum
