#pragma once
// The audio of a finished recording as 16 kHz mono signed 16-bit blocks
// with their times on the recording's timeline.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "base/error.hpp"

namespace virodada::transcript::decode {

namespace fs = std::filesystem;

inline constexpr int kRate = 16000;

struct PcmBlock {
    std::vector<int16_t> samples;
    int64_t start_us = 0;
};

using BlockFn = std::function<Result<void>(PcmBlock&&)>;

class AudioDecoder {
public:
    virtual ~AudioDecoder() = default;
    // None when the recording has no audio (or its track gives no samples),
    // else the end time in microseconds of the last block.
    virtual Result<std::optional<int64_t>> decode(const fs::path& video, const BlockFn& on_block,
                                                  const std::atomic<bool>& cancel) const = 0;
};

// FFmpeg's demuxers and decoders. It reads the recording's default audio
// track: in our recordings the mix of microphone and system audio, which
// holds every voice of the take (the separate microphone and system tracks
// of an editable take are not enabled by default).
class FfmpegDecoder final : public AudioDecoder {
public:
    Result<std::optional<int64_t>> decode(const fs::path& video, const BlockFn& on_block,
                                          const std::atomic<bool>& cancel) const override;
};

inline constexpr std::string_view kCancelled = "decode cancelled";
// Whether any error in the chain is the decode cancellation.
bool is_cancelled(const Error& e);

// Saturating a / scale × 1 000 000 for a time in units of 1/scale seconds.
int64_t to_us(int64_t value, int64_t scale);

}  // namespace virodada::transcript::decode
