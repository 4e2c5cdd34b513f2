#pragma once
// Converts a whole take's microphone, kept as a raw file of float samples
// at 22,050 Hz, into a 16-bit mono WAV file in the reference's voice: in
// 10-second blocks with a second of context on each side, each block's head
// blended into the previous block's converted tail.

#include <cstdint>
#include <span>
#include <vector>

#include "libs/virodada-persona-native/voice.hpp"

namespace virodada_persona_native::recording {

inline constexpr uint64_t kBlock = 220'500;
inline constexpr uint64_t kContext = 22'050;
inline constexpr uint64_t kMaxWavSamples = 2'147'483'629;

// `input` holds exactly `count` samples; `output` is open for writing.
Result<void> convert_recording(voice::Voice& voice, int input, uint64_t count, std::span<const float> reference,
                               int output, const Checkpoint& checkpoint);
Result<std::vector<float>> read(int input, uint64_t first, uint64_t count);
void crossfade(std::span<float> block, std::span<const float> tail);
// The 44-byte header of a mono 16-bit 22,050 Hz file of `samples` samples.
std::vector<uint8_t> wav_header(uint32_t samples);
// round(clamp(x, -1, 1) × 32767), halves away from zero.
int16_t to_pcm16(float x);

}  // namespace virodada_persona_native::recording
