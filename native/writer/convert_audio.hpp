#pragma once
// Capture PCM in any common layout to 48 kHz float, one buffer per channel.
// The converter keeps the resampler's state from one buffer to the next and
// is shared by the writer and the microphone test.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/core/frame.hpp"

namespace virodada::media {

inline constexpr int kConvertRate = 48000;

class AudioConverter;
struct AudioConverterDeleter {
    void operator()(AudioConverter* c) const;
};
using AudioConverterRef = std::unique_ptr<AudioConverter, AudioConverterDeleter>;

struct ConvertedAudio {
    int64_t frames = 0;
    std::vector<std::vector<float>> channels;
};

// None with an empty `error` for a buffer without samples; none with the
// reason otherwise. `converter` is replaced when the source format changed.
std::optional<ConvertedAudio> VDConvertAudio(const Sample& sample, int output_channels, AudioConverterRef& converter,
                                             std::string& error);

}  // namespace virodada::media
