/*
 * Lowers the gain ahead of peaks so that the delayed audio meets a gain that is already down. Each
 * pushed frame yields a required gain, which passes through a sliding minimum, a slow release and
 * a moving average, and is then applied to the frame pushed 252 calls before. Callers scale
 * samples by input_gain() first, since push does not, and finish with flush.
 */
#include "loudness/dsp/dsp.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace virodada::loudness::dsp {

namespace {

// Near zero the quotient would be 0/0, so the limit 1 is used. The taps call this with x between
// -5.75 and 5.75, inside the window's zeros at -7 and 7.
double windowed_sinc(double x) {
    double sinc = std::abs(x) < 1e-9 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    return sinc * 0.5 * (1.0 + std::cos(std::numbers::pi * x / 7.0));
}

}  // namespace

// The release step gives a time constant of 4800 frames, 100 ms at 48 kHz.
Limiter::Limiter(double gain_db, double ceiling_db)
    : release_(1.0 - std::exp(-1.0 / 4800.0)),
      tenth_threshold_(std::pow(10.0, -0.1 / 20.0)),
      threshold_3db_(std::pow(10.0, -3.0 / 20.0)),
      input_gain_(static_cast<float>(std::pow(10.0, gain_db / 20.0))),
      ceiling_(static_cast<float>(std::pow(10.0, ceiling_db / 20.0))) {
    average_.fill(1.0);
    output_.reserve(8192 * 2);
    for (int p = 1; p <= 3; ++p) {
        double f = p / 4.0;
        std::array<double, kTaps> h{};
        double sum = 0;
        for (size_t j = 0; j < kTaps; ++j) {
            // The interpolated point lies between taps 5 and 6: for f = 0.25, tap 5 gets x = 0.25
            // and tap 6 gets x = -0.75.
            h[j] = windowed_sinc(f + 5.0 - static_cast<double>(j));
            sum += h[j];
        }
        // Dividing by the sum lets a constant signal through at its own level.
        for (size_t j = 0; j < kTaps; ++j) taps_[j][p - 1] = static_cast<float>(h[j] / sum);
    }
}

void Limiter::push(float left, float right) {
    if (++hist_index_ == kTaps) hist_index_ = 0;
    // Written twice, kTaps apart, so the last 12 samples are contiguous without wrapping: at index
    // 11 they are entries 12 to 23.
    left_hist_[hist_index_] = left_hist_[hist_index_ + kTaps] = left;
    right_hist_[hist_index_] = right_hist_[hist_index_ + kTaps] = right;

    // The 12 newest samples, oldest first, start right after the newest.
    const float* lw = &left_hist_[hist_index_ + 1];
    const float* rw = &right_hist_[hist_index_ + 1];
    float al[4] = {0, 0, 0, 0};
    float ar[4] = {0, 0, 0, 0};
    for (size_t j = 0; j < kTaps; ++j) {
        for (size_t p = 0; p < 4; ++p) {
            al[p] += taps_[j][p] * lw[j];
            ar[p] += taps_[j][p] * rw[j];
        }
    }
    float peak = std::max(std::abs(left), std::abs(right));
    for (size_t p = 0; p < 3; ++p) peak = std::max({peak, std::abs(al[p]), std::abs(ar[p])});
    // With a ceiling of 0.5, a peak of 0.8 requires a gain of 0.625.
    double required = peak > ceiling_ ? static_cast<double>(ceiling_) / peak : 1.0;

    // Sliding minimum of the required gains over the hold window.
    // (Index arithmetic wraps by comparison: a division per frame would cost
    // more than the rest of the bookkeeping.)
    auto wrap = [](size_t i) { return i >= kHold + 1 ? i - (kHold + 1) : i; };
    while (deque_size_ > 0 && required <= deque_[wrap(deque_head_ + deque_size_ - 1)].gain) --deque_size_;
    // Gains now rise strictly from head to tail, so the head is the minimum. Before the expiry
    // below, up to 265 entries can be present, hence the extra slot.
    deque_[wrap(deque_head_ + deque_size_)] = Hold{counter_, required};
    ++deque_size_;
    while (deque_size_ > 0 && counter_ >= deque_[deque_head_].frame + kHold) {
        deque_head_ = wrap(deque_head_ + 1);
        --deque_size_;
    }
    double m = deque_[deque_head_].gain;

    // The gain drops at once and recovers slowly; the moving average turns the drop into a ramp.
    if (smoothed_ > m) smoothed_ = m;
    else smoothed_ += (m - smoothed_) * release_;

    size_t slot = average_slot_;
    // A peak at frame n keeps smoothed_ at or below its required gain through n + 263. That frame
    // leaves at n + 252, when the average spans n + 13 to n + 252, so the full reduction is in
    // place.
    window_sum_ += smoothed_ - average_[slot];
    average_[slot] = smoothed_;
    if (slot == kAverage - 1) {
        // Recomputed now and then so rounding in the running sum cannot drift.
        window_sum_ = 0;
        for (double g : average_) window_sum_ += g;
        average_slot_ = 0;
    } else {
        average_slot_ = slot + 1;
    }

    size_t d = delay_slot_ * 2;
    if (++delay_slot_ == kDelay) delay_slot_ = 0;
    // The slot holds the oldest frame and must be read before the new one overwrites it.
    float dl = delay_[d];
    float dr = delay_[d + 1];
    delay_[d] = left;
    delay_[d + 1] = right;
    ++counter_;

    // The first 252 pushes would only return the delay line's initial zeros; flush makes up for
    // them with as many silent frames.
    if (latency_left_ > 0) {
        --latency_left_;
        return;
    }
    double g = std::min(window_sum_ / static_cast<double>(kAverage), 1.0);
    output_.push_back(static_cast<float>(dl * g));
    output_.push_back(static_cast<float>(dr * g));
    ++output_frames_;
    if (g < tenth_threshold_) ++over_tenth_;
    if (g < threshold_3db_) ++over_3db_;
    minimum_gain_ = std::min(minimum_gain_, g);
}

// Output not yet taken is discarded, so collect it first. The returned view is valid only until
// the output buffer changes again.
std::span<const float> Limiter::flush() {
    output_.clear();
    for (size_t i = 0; i < kDelay; ++i) push(0.0f, 0.0f);
    return output_;
}

}  // namespace virodada::loudness::dsp
