/*
 * Cuts sample runs of any length into fixed frames while handing back output from a queue that
 * starts one frame ahead. Each full frame goes through the suppressor, is mixed with the dry
 * signal and, if switched on, levelled. Partial frames persist between calls, so block sizes need
 * not match the frame size.
 */
#include "audio/processor.hpp"

#include <algorithm>
#include <cmath>

namespace virodada::audio {

namespace {
constexpr float kScale = 32768.0f;
}

Processor::Processor(VoiceSettings settings) : settings_(settings), spectrum_(std::make_unique<spectrum::Spectrum>()) {
    // Together with the suppressor's one-frame lag this makes the 960-sample delay.
    out_len_ = kFrame;  // the chain starts with one frame of silence queued
    if (settings_.active()) suppressor_ = std::make_unique<Suppressor>();
}

void Processor::process(std::span<float> samples) {
    if (!settings_.active() || samples.empty()) return;
    for (float& x : samples) {
        float in = x;
        float out = 0.0f;
        // Taking one sample out before storing one empties the queue just as a frame completes,
        // leaving room for the next 480.
        if (out_len_ > 0) {
            out = out_[out_head_];
            out_head_ = (out_head_ + 1) % out_.size();
            --out_len_;
        }
        x = out;
        in = std::isfinite(in) ? std::clamp(in, -1.0f, 1.0f) * kScale : 0.0f;
        frame_[frame_len_++] = in;
        if (frame_len_ == kFrame) {
            process_frame();
            frame_len_ = 0;
        }
    }
}

void Processor::process_frame() {
    // Runs even with only automatic level on, since the leveler needs the probability.
    float p = suppressor_->process(frame_.data(), wet_.data());
    float wet = settings_.voice_isolation ? 1.0f : settings_.noise_reduction ? 0.7f : 0.0f;
    // The suppressor's output lags one frame, so it lines up with the
    // previous input frame: that frame is the dry signal.
    for (size_t i = 0; i < kFrame; ++i) mixed_[i] = (wet_[i] * wet + previous_[i] * (1.0f - wet)) / kScale;
    if (settings_.auto_level) {
        float power = 0.0f;
        for (size_t i = 0; i < kFrame; ++i) {
            float d = previous_[i] / kScale;
            power += d * d;
        }
        power /= float(kFrame);
        bool tonal = spectrum_->is_tonal(previous_.data());
        leveler_.process(mixed_.data(), tonal, p, power);
    }
    for (size_t i = 0; i < kFrame; ++i) {
        out_[(out_head_ + out_len_) % out_.size()] = mixed_[i];
        ++out_len_;
    }
    // Must come last: the mix and the tone test above still read the older frame.
    previous_ = frame_;
}

}  // namespace virodada::audio
