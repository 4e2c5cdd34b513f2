#pragma once
// The capture clock of an editable take: how the source clock ran against
// the encoded timeline across pauses, kept as `persona-clock.json` beside
// the recording.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/error.hpp"

namespace virodada::persona::clock {

namespace fs = std::filesystem;

inline constexpr const char* kClockFile = "persona-clock.json";
inline constexpr const char* kClockSchema = "virodada.persona-clock/v1";

// Half-open interval on the source clock, microseconds.
struct Pause {
    int64_t start_us = 0;
    int64_t end_us = 0;
    bool operator==(const Pause&) const = default;
};

struct CaptureClock {
    int64_t origin_us = 0;
    int64_t last_source_us = 0;
    int64_t last_video_us = 0;
    int64_t duration_us = 0;
    std::vector<Pause> pauses;

    Result<void> validate() const;
    // Writes the clock file for `video`, never replacing one.
    Result<fs::path> save(const fs::path& video) const;

    bool operator==(const CaptureClock&) const = default;
};

// The document `save` writes, without the recording's identity checks
// (exposed for tests).
Result<std::string> clock_document(const CaptureClock& clock, const fs::path& video);

}  // namespace virodada::persona::clock
