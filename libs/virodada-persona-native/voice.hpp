#pragma once
// Voice tone conversion with a voice pack's two models: `tone_extract.onnx`
// turns speech into a 256-value speaker embedding, `tone_color.onnx`
// re-synthesises speech with another speaker's embedding. Audio is mono
// float at 22,050 Hz; one model call takes 1,024 to 330,750 samples.

#include <cstddef>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "libs/virodada-persona-native/runtime.hpp"

namespace virodada_persona_native::voice {

inline constexpr size_t kRate = 22'050;
inline constexpr size_t kMinCall = 1'024;
inline constexpr size_t kMaxCall = 330'750;
inline constexpr size_t kEmbedding = 256;
inline constexpr size_t kBins = 513;
inline constexpr size_t kHop = 256;

// Frame count T and 513 × T magnitudes, bin-major (bin k of frame t at
// k × T + t).
Result<std::pair<size_t, std::vector<float>>> spectrogram(std::span<const float> samples,
                                                          const Checkpoint& checkpoint);

class Voice {
public:
    static Result<Voice> load(const fs::path& pack, const Checkpoint& checkpoint);

    Result<std::vector<float>> embedding(std::span<const float> samples, const Checkpoint& checkpoint);
    // As many samples as were passed in, clamped to [-1, 1].
    Result<std::vector<float>> convert(std::span<const float> samples, std::span<const float> source,
                                       std::span<const float> target, const Checkpoint& checkpoint);

private:
    Voice(runtime::Session extract, runtime::Session color)
        : extract_(std::move(extract)), color_(std::move(color)) {}
    runtime::Session extract_, color_;
};

}  // namespace virodada_persona_native::voice
