#pragma once
// Tells a steady tone (a hum, a test beep) from speech, so the leveler never
// turns a tone up as if it were a voice.

#include <array>
#include <complex>
#include <cstddef>
#include <memory>

#include "native/core/ffmpeg.hpp"

namespace virodada::audio::spectrum {

inline constexpr size_t kFrame = 480;
inline constexpr size_t kSize = 512;
inline constexpr size_t kBins = kSize / 2 + 1;

class Spectrum {
public:
    Spectrum();
    ~Spectrum();
    Spectrum(const Spectrum&) = delete;
    Spectrum& operator=(const Spectrum&) = delete;

    // One frame of kFrame samples (any scale).
    bool is_tonal(const float* frame);

private:
    media::TxPtr tx_;
    void (*fn_)(AVTXContext*, void*, void*, ptrdiff_t) = nullptr;
    std::array<float, kFrame> window_{};
    alignas(64) std::array<float, kSize + 2> input_{};
    alignas(64) std::array<std::complex<float>, kBins + 1> output_{};
};

}  // namespace virodada::audio::spectrum
