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
// How much of the frame the loop's join is judged on (1.3 ms).
constexpr size_t kMinJoin = 64;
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
    // The frame is looped over the lag at which it goes on most like itself
    // (whole periods of a tone). Repeated whole, a tone that does not fit
    // the frame a whole number of times jumps at every repeat: the
    // preprocessor learns its energy spread into the neighbouring bins and,
    // until it has learnt better, brings it down less, by the tone's phase
    // where the take starts up to 3.7 dB louder over the first second.
    size_t loop = kFrame;
    double best = -1.0;
    for (size_t lag = kFrame / 2; lag + kMinJoin <= kFrame; ++lag) {
        double cross = 0, a = 0, b = 0;
        for (size_t i = 0; i < kMinJoin; ++i) {
            cross += double(frame[i]) * frame[lag + i];
            a += double(frame[i]) * frame[i];
            b += double(frame[lag + i]) * frame[lag + i];
        }
        const double similar = a > 0 && b > 0 ? cross / std::sqrt(a * b) : 0.0;
        if (similar > best) {
            best = similar;
            loop = lag;
        }
    }
    std::array<short, kFrame> scratch{};
    size_t at = 0;
    for (int n = 0; n < kLearnFrames; ++n) {
        for (short& x : scratch) {
            x = frame[at];
            at = at + 1 == loop ? 0 : at + 1;
        }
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
