#pragma once
// The noise suppressor behind the voice chain: 480-sample frames at 48 kHz in
// 16-bit scale, a voice probability per frame, and exactly one frame of
// latency (the output of a call lines up with the input of the call before).
// Built on the speexdsp preprocessor, whose denoiser has that latency.
//
// A fresh preprocessor knows no background yet and passes everything for
// its first half second or so, then brings a steady sound down by 15 dB: a
// steady tone or hum would start every take (and every restart of the
// chain) that much louder than it goes on. So the first frame with sound in
// it, when it comes within the first 50 ms, is learnt as the background
// before it is heard. A sound that starts later, after digital silence (a
// virtual source, a muted input), is an event, a beep or a word, and is left
// for the preprocessor to tell.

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
    void learn_background(const short* frame);

    SpeexPreprocessState_* state_ = nullptr;
    bool learnt_ = false;
    int frames_ = 0;
    std::array<short, kFrame> pcm_{};
};

}  // namespace virodada::audio
