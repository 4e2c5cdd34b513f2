#pragma once
// Automatic level: a slowly moving gain that brings speech to a fixed level
// without lifting the noise floor or clipping.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace virodada::audio::level {

inline constexpr size_t kFrame = 480;
inline constexpr float kTargetRms = 0.12f;
inline constexpr float kMinGain = 0.5f;
inline constexpr float kMaxGain = 16.0f;
inline constexpr float kPeakCeiling = 0.98f;

class Leveler {
public:
    // `y` is one processed frame of kFrame samples in −1…1, scaled in place;
    // `dry_power` the mean square of the matching unprocessed frame.
    void process(float* y, bool tonal, float voice_probability, float dry_power);

    float gain() const { return gain_; }
    float target() const { return target_; }

private:
    std::optional<float> smoothed_;
    uint64_t hold_ = 0;
    uint64_t speech_run_ = 0;
    std::array<float, 100> history_{};
    uint64_t history_index_ = 0;
    uint64_t history_count_ = 0;
    float gain_ = 1.0f;
    float target_ = 1.0f;
};

}  // namespace virodada::audio::level
