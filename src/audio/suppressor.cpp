#include "audio/suppressor.hpp"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/lines.hpp"

namespace virodada::audio {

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

float Suppressor::process(const float* in, float* out) {
    for (size_t i = 0; i < kFrame; ++i) pcm_[i] = short(std::clamp(std::lrintf(in[i]), -32768L, 32767L));
    speex_preprocess_run(state_, pcm_.data());
    for (size_t i = 0; i < kFrame; ++i) out[i] = float(pcm_[i]);
    int percent = 0;
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_GET_PROB, &percent);
    return std::clamp(float(percent) / 100.0f, 0.0f, 1.0f);
}

}  // namespace virodada::audio
