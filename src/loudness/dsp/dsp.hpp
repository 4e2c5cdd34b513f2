#pragma once
// Signal processing of the loudness pass: an EBU R128 meter, a look-ahead
// true-peak limiter and the rule that picks the next gain to try. All audio
// here is interleaved stereo float at 48 kHz.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace virodada::loudness::dsp {

inline constexpr int kSampleRate = 48000;
inline constexpr double kTargetLufs = -16.0;
inline constexpr double kMaxGainDb = 34.0;

// Integrated loudness and, when asked for, true peak of 2-channel 48 kHz audio.
class Meter {
public:
    static Result<Meter> create(bool true_peak);
    Meter(Meter&&) noexcept = default;
    Meter& operator=(Meter&&) noexcept = default;

    Result<void> add(std::span<const float> interleaved);
    // (integrated LUFS, true peak dBTP); the peak is -inf without true-peak
    // measurement, and a non-finite loudness (silence) is passed on as it is.
    Result<std::pair<double, double>> finish();

private:
    struct Integrated;
    struct IntegratedFree {
        void operator()(Integrated* p) const;
    };
    struct Peaks;
    struct PeaksFree {
        void operator()(Peaks* p) const;
    };
    Meter(std::unique_ptr<Integrated, IntegratedFree> integrated, std::unique_ptr<Peaks, PeaksFree> peaks);
    // Integrated loudness, measured on a thread of its own.
    std::unique_ptr<Integrated, IntegratedFree> integrated_;
    // True peak is by far the costliest measurement, so each channel's runs
    // on a thread of its own; null without true-peak measurement.
    std::unique_ptr<Peaks, PeaksFree> peaks_;
};

// Applies a fixed gain and keeps the 4x-oversampled peak under a ceiling with
// 252 frames (5.25 ms) of look-ahead. Produces exactly as many frames as it is
// given once flushed.
class Limiter {
public:
    static constexpr size_t kDelay = 252;
    static constexpr size_t kHold = 264;
    static constexpr size_t kAverage = 240;
    static constexpr size_t kTaps = 12;

    Limiter(double gain_db, double ceiling_db);

    // One stereo frame, already scaled by the input gain.
    void push(float left, float right);
    // Empties the output, pushes the look-ahead's worth of silence and
    // returns the last frames of real audio.
    std::span<const float> flush();

    std::vector<float>& output() { return output_; }
    void clear_output() { output_.clear(); }
    float input_gain() const { return input_gain_; }

    uint64_t output_frames() const { return output_frames_; }
    uint64_t frames_over_tenth_db() const { return over_tenth_; }
    uint64_t frames_over_3db() const { return over_3db_; }
    double minimum_gain() const { return minimum_gain_; }

private:
    struct Hold {
        uint64_t frame;
        double gain;
    };

    std::array<float, kDelay * 2> delay_{};
    // Ring buffer holding the sliding-minimum deque (capacity kHold + 1).
    std::array<Hold, kHold + 1> deque_{};
    size_t deque_head_ = 0;
    size_t deque_size_ = 0;
    std::array<double, kAverage> average_;
    std::vector<float> output_;
    double release_;
    std::array<float, kTaps * 2> left_hist_{};
    std::array<float, kTaps * 2> right_hist_{};
    // Per tap, the weights of the three phases (and a zero), so the six
    // interpolations of a frame run side by side.
    std::array<std::array<float, 4>, kTaps> taps_{};
    uint64_t hist_index_ = 0;
    size_t average_slot_ = 0;  // frame counter mod kAverage
    size_t delay_slot_ = 0;    // frame counter mod kDelay
    double window_sum_ = static_cast<double>(kAverage);
    double smoothed_ = 1.0;
    uint64_t counter_ = 0;
    uint64_t latency_left_ = kDelay;
    uint64_t output_frames_ = 0;
    uint64_t over_tenth_ = 0;
    uint64_t over_3db_ = 0;
    double minimum_gain_ = 1.0;
    double tenth_threshold_;
    double threshold_3db_;
    float input_gain_;
    float ceiling_;
};

// A previous trial: the gain tried (dB) and the loudness it gave (LUFS).
using Trial = std::pair<double, double>;

// The next gain to try toward -16 LUFS, or nothing when the loudness is close
// enough, not finite, or the gain would not change.
std::optional<double> refine(std::optional<Trial> previous, double gain, double loudness);

}  // namespace virodada::loudness::dsp
