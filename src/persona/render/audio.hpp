#pragma once
// The converted voice of a render: the take's microphone laid out as a raw
// file of the take's length, the reference voice's first 15 seconds, and
// the voice pack's conversion into `voice.wav` in the attempt folder.

#include <cstdint>
#include <filesystem>

#include "persona/render/media.hpp"

namespace virodada::persona::render::audio {

inline constexpr const char* kMicrophoneFile = "microphone.f32";
inline constexpr const char* kVoiceFile = "voice.wav";

// Samples of a take of `duration_us` at 22,050 Hz, rounded to nearest.
uint64_t sample_count(uint64_t duration_us);

// Writes `microphone.f32` in `folder` from audio track `track` of
// `recording`: exactly `sample_count(duration_us)` samples, each at its
// place on the take's timeline, clamped to [-1, 1], silence where no audio
// was decoded. Gives the file's path.
Result<fs::path> write_microphone(const fs::path& recording, uint32_t track, const fs::path& folder,
                                  uint64_t duration_us, const Checkpoint& checkpoint);

// At most 15 s of audio track 0 of `reference`, gaps as silence.
Result<std::vector<float>> read_reference(const fs::path& reference, const Checkpoint& checkpoint);

Result<fs::path> convert(const fs::path& recording, uint32_t track, const fs::path& reference,
                         const fs::path& voice_pack, const fs::path& folder, uint64_t duration_us,
                         const Checkpoint& checkpoint);

}  // namespace virodada::persona::render::audio
