#pragma once
// The canonical WAV work file: a 44-byte header (PCM, 1 channel, 16 kHz,
// 16 bits) and the samples, placed on the recording's timeline from time 0
// with silence in the gaps.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "base/sys/sys.hpp"
#include "transcript/decode/decode.hpp"

namespace virodada::transcript::wav {

namespace fs = std::filesystem;

inline constexpr int64_t kLimitSamples = 460'800'000;  // eight hours
// Timestamps wander by a few milliseconds; a difference this small between
// a block's time and the timeline is jitter, not a gap.
inline constexpr int64_t kJitterSamples = 320;  // 20 ms

std::string header(uint32_t data_bytes);
Error longer_than_limit(int64_t limit_samples);

class TimelineAssembler {
public:
    static Result<TimelineAssembler> create(const fs::path& path);
    Result<void> push(const decode::PcmBlock& block);
    // Patches the header and syncs; the duration in microseconds.
    Result<int64_t> finish();

    uint64_t data_bytes() const { return data_bytes_; }
    uint32_t gaps_filled() const { return gaps_; }
    uint32_t overlaps_trimmed() const { return overlaps_; }
    void set_limit(int64_t samples) { limit_ = samples; }

private:
    TimelineAssembler(sys::Fd fd) : fd_(std::move(fd)) {}
    Result<void> write(std::string_view bytes);
    Result<void> flush();

    sys::Fd fd_;
    std::string buf_;        // the 8 KiB write buffer
    std::string convert_;    // one block's bytes
    uint64_t data_bytes_ = 0;
    int64_t position_ = 0;
    int64_t limit_ = kLimitSamples;
    uint32_t gaps_ = 0;
    uint32_t overlaps_ = 0;
    bool started_ = false;
};

}  // namespace virodada::transcript::wav
