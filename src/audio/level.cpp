/*
 * Judges from power, voice probability and tonality whether a frame is speech, and sets a target
 * gain from speech alone. The applied gain drifts toward that target, capped by a noise estimate
 * and the frame's peak. State carries over between calls, so frames must arrive in order.
 */
#include "audio/level.hpp"

#include <algorithm>
#include <cmath>

namespace virodada::audio::level {

namespace {
constexpr float kSilence = 2.5e-7f;
constexpr uint64_t kHoldFrames = 50;
constexpr uint64_t kSpeechRun = 12;
// −50 dBFS: the gain never lifts the noise floor above it.
constexpr float kNoiseCeiling = 0.0031622776f;
}  // namespace

void Leveler::process(float* y, bool tonal, float p, float dry_power) {
    float t = 0.0f;
    for (size_t i = 0; i < kFrame; ++i) t += y[i] * y[i];
    t /= float(kFrame);

    history_[history_index_] = dry_power;
    history_index_ = (history_index_ + 1) % history_.size();
    history_count_ = std::min<uint64_t>(history_count_ + 1, history_.size());
    // The quietest of the last 100 dry frames, doubled, stands for the noise. Unfilled slots are
    // zero, hence the full-history condition below.
    float noise = 2.0f * *std::min_element(history_.begin(), history_.end());

    bool speech = p > 0.95f && history_count_ == history_.size() && !tonal &&
                  dry_power > std::max(4.0f * noise, kSilence) && t > kSilence;
    bool refreshed = false;
    if (speech) {
        speech_run_ = std::min(speech_run_ + 1, kSpeechRun);
        if (speech_run_ >= kSpeechRun || hold_ > 0) {
            float s = smoothed_.value_or(t);
            s = s + 0.1f * (t - s);
            smoothed_ = s;
            target_ = std::clamp(kTargetRms / std::sqrt(s), kMinGain, kMaxGain);
            hold_ = kHoldFrames;
            refreshed = true;
        } else {
            target_ = 1.0f;
            smoothed_.reset();
        }
    } else {
        speech_run_ = 0;
        // Short pauses keep the target: it returns to 1 on the 50th non-speech frame in a row.
        if (hold_ < 2) {
            target_ = 1.0f;
            smoothed_.reset();
        }
        hold_ = hold_ > 0 ? hold_ - 1 : 0;
    }

    float ceiling = std::clamp(kNoiseCeiling / std::sqrt(std::max(noise, 1e-12f)), 1.0f, kMaxGain);
    float wanted = std::min(target_, ceiling);
    // The gain rises only on refreshed speech frames but falls on any, at four times the rate.
    if (refreshed || wanted < gain_) {
        float r = wanted < gain_ ? 0.08f : 0.02f;
        gain_ = gain_ + r * (wanted - gain_);
    }

    float peak = 0.0f;
    for (size_t i = 0; i < kFrame; ++i) peak = std::max(peak, std::fabs(y[i]));
    // Limits this frame only, leaving gain_ as it is: a peak of 0.5 under gain 4 is scaled by
    // 1.96.
    float k = std::min(gain_, kPeakCeiling / std::max(peak, 1e-6f));
    for (size_t i = 0; i < kFrame; ++i) y[i] *= k;
}

}  // namespace virodada::audio::level
