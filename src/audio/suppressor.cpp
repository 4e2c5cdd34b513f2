#include "audio/suppressor.hpp"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/lines.hpp"

namespace virodada::audio {

namespace {
// Frames of the first sound run through a fresh preprocessor: its noise
// estimate follows a frame only after two 15-frame windows of its minimum
// tracker have passed, then averages; 100 bring a steady tone within 1.5 dB
// of where it settles.
constexpr int kLearnFrames = 100;
// How soon the first sound must come to be learnt as the background.
constexpr int kLearnWithin = 5;
}  // namespace

Suppressor::Suppressor() {
    state_ = speex_preprocess_state_init(int(kFrame), kRate);
    if (!state_) {
        line("virodada: out of memory for the noise suppressor");
        std::abort();
    }
    int on = 1;
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DENOISE, &on);
}

Suppressor::~Suppressor() { speex_preprocess_state_destroy(state_); }

void Suppressor::learn_background(const short* frame) {
    learnt_ = true;
    std::array<short, kFrame> scratch{};
    for (int n = 0; n < kLearnFrames; ++n) {
        std::copy_n(frame, kFrame, scratch.begin());
        speex_preprocess_run(state_, scratch.data());
    }
    // The frames before this one were silence: one frame of it puts the
    // overlap back where it was, so the output still lines up with the
    // input of the call before.
    scratch.fill(0);
    speex_preprocess_run(state_, scratch.data());
}

float Suppressor::process(const float* in, float* out) {
    for (size_t i = 0; i < kFrame; ++i) pcm_[i] = short(std::clamp(std::lrintf(in[i]), -32768L, 32767L));
    if (!learnt_ && frames_ < kLearnWithin && std::any_of(pcm_.begin(), pcm_.end(), [](short x) { return x != 0; }))
        learn_background(pcm_.data());
    frames_ = std::min(frames_ + 1, kLearnWithin);
    speex_preprocess_run(state_, pcm_.data());
    for (size_t i = 0; i < kFrame; ++i) out[i] = float(pcm_[i]);
    int percent = 0;
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_GET_PROB, &percent);
    return std::clamp(float(percent) / 100.0f, 0.0f, 1.0f);
}

}  // namespace virodada::audio
