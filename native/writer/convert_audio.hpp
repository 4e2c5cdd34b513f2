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
// A `steerable` converter resamples 48 kHz sound too, so that it can be run
// a hair fast or slow (`VDSteerAudio`).
std::optional<ConvertedAudio> VDConvertAudio(const Sample& sample, int output_channels, AudioConverterRef& converter,
                                             std::string& error, bool steerable = false);

// From its next sample on, a steerable converter gives `ratio` more samples
// than its rate says (1e-4: one more in 10,000; negative: fewer), within a
// part in a million; others are left as they are.
void VDSteerAudio(AudioConverter* converter, double ratio);
// The samples a converter holds for its next buffer (at 48 kHz): the first
// sample it gives next was captured that long before that buffer's first.
int64_t VDAudioHeld(const AudioConverter* converter);

}  // namespace virodada::media
