#pragma once
// The noise suppressor behind the voice chain: 480-sample frames at 48 kHz in
// 16-bit scale, a voice probability per frame, and exactly one frame of
// latency (the output of a call lines up with the input of the call before).
// Built on the speexdsp preprocessor, whose denoiser has that latency.

#include <array>
#include <cstddef>

struct SpeexPreprocessState_;

namespace virodada::audio {

class Suppressor {
public:
    static constexpr size_t kFrame = 480;
    static constexpr int kRate = 48000;

    Suppressor();
    ~Suppressor();
    Suppressor(const Suppressor&) = delete;
    Suppressor& operator=(const Suppressor&) = delete;

    // Returns the probability (0–1) that the frame holds voice.
    float process(const float* in, float* out);

private:
    SpeexPreprocessState_* state_ = nullptr;
    std::array<short, kFrame> pcm_{};
};

}  // namespace virodada::audio
