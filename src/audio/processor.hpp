#pragma once
// The microphone voice chain: noise reduction, voice isolation and automatic
// level over 48 kHz mono float samples, in 480-sample frames, with a fixed
// delay of 960 samples whenever any stage is on.

#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include "audio/level.hpp"
#include "audio/spectrum.hpp"
#include "audio/suppressor.hpp"

namespace virodada::audio {

// The three switches of the chain, in the settings' order.
struct VoiceSettings {
    bool noise_reduction = false;
    bool voice_isolation = false;
    bool auto_level = false;

    bool active() const { return noise_reduction || voice_isolation || auto_level; }
};

class Processor {
public:
    static constexpr size_t kFrame = 480;
    static constexpr size_t kDelay = 2 * kFrame;

    explicit Processor(VoiceSettings settings);

    void process(std::span<float> samples);
    size_t delay() const { return settings_.active() ? kDelay : 0; }
    const VoiceSettings& settings() const { return settings_; }

private:
    void process_frame();

    VoiceSettings settings_;
    std::array<float, kFrame> frame_{};
    size_t frame_len_ = 0;
    // Output FIFO: never more than two frames waiting, so a fixed ring.
    std::array<float, 2 * kFrame> out_{};
    size_t out_head_ = 0;
    size_t out_len_ = 0;
    std::unique_ptr<spectrum::Spectrum> spectrum_;
    level::Leveler leveler_;
    std::unique_ptr<Suppressor> suppressor_;
    std::array<float, kFrame> previous_{};
    std::array<float, kFrame> wet_{};
    std::array<float, kFrame> mixed_{};
};

}  // namespace virodada::audio
