#pragma once
// Bindings of the loudness pass to the native decode, inspect and rewrite
// entry points, and the adapters through which those hand audio to the
// meter and the limiter.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "loudness/dsp/dsp.hpp"

namespace virodada::loudness {

namespace fs = std::filesystem;

// What a decode works on: a plain measurement, or a trial run of the
// limiter when one is present.
struct Metered {
    dsp::Meter meter;
    std::optional<dsp::Limiter> limiter;
    std::optional<Error> error;
};

namespace native {

inline constexpr uint32_t kSound = 0x736F756E;  // 'soun'
inline constexpr uint32_t kVideo = 0x76696465;  // 'vide'
inline constexpr double kStallLimitSeconds = 60;

struct TrackInfo {
    uint32_t media_type = 0;  // four-character code, 0 when unknown
    bool enabled = false;
    int64_t samples = -1;
    int64_t start_value = 0;
    int32_t start_timescale = 0;
    int64_t duration_value = 0;
    int32_t duration_timescale = 0;

    double start_seconds() const { return static_cast<double>(start_value) / start_timescale; }
    double duration_seconds() const { return static_cast<double>(duration_value) / duration_timescale; }
};

struct Inspection {
    std::vector<TrackInfo> tracks;
    double duration = 0;  // seconds; NaN when its timescale is not positive
};

Result<Inspection> inspect(const fs::path& path);

// Decodes the enabled audio track into `metered`. Nothing when the file has
// none; otherwise the filled `Metered` back, or its stored error.
Result<std::optional<std::unique_ptr<Metered>>> decode(const fs::path& path, std::unique_ptr<Metered> metered);

// Set to make a rewrite give up; it then fails as processing that failed.
using Cancel = std::shared_ptr<const std::atomic<bool>>;

// Rewrites `source` into `destination` with the limiter on the enabled audio
// track; the limiter comes back for its statistics.
Result<std::unique_ptr<dsp::Limiter>> rewrite(const fs::path& source, const fs::path& destination,
                                              std::unique_ptr<dsp::Limiter> limiter, int bit_rate,
                                              Cancel cancel = nullptr);

// The adapters the native calls drive, exposed for tests.
int decode_block(void* context, const float* frames, int64_t count);
int64_t rewrite_block(void* context, const float* frames, int64_t count, const float** out);

}  // namespace native
}  // namespace virodada::loudness
