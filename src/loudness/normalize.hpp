#pragma once
// The loudness pass run on a finished take: measure it, and unless it is
// already close to -16 LUFS with its true peak at or below -1 dBTP, rewrite
// it with a gain and a true-peak limiter on the enabled audio track, check
// the rewrite track by track, measure it again and only then move it over
// the take. A failure at any point leaves the take as the writer made it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "loudness/dsp/dsp.hpp"
#include "loudness/native.hpp"

namespace virodada::loudness {

namespace fs = std::filesystem;

struct LoudnessOutcome {
    enum class Action { NoAudio, TooQuiet, OnTarget, Rewritten };

    std::optional<std::pair<double, double>> measured;  // LUFS, dBTP as found
    std::optional<std::pair<double, double>> result;    // after a rewrite
    std::chrono::nanoseconds elapsed{0};
    double gain_db = 0;
    uint64_t frames = 0;
    double max_reduction_db = 0;
    double limited_share = 0;
    double heavy_share = 0;
    uint64_t dry_runs = 0;
    uint64_t encodes = 0;
    bool capped = false;
    Action action = Action::NoAudio;
};

// Hooks through which tests break a step of the pass on purpose.
struct PassFaults {
    std::function<void(const fs::path& staging)> before_rewrite;
    std::function<void(const fs::path& staging)> after_rewrite;
};

Result<LoudnessOutcome> normalize(const fs::path& recording);
Result<LoudnessOutcome> normalize(const fs::path& recording, const PassFaults& faults);

// Integrated loudness and true peak of the enabled audio track, or nothing
// when the file has none.
Result<std::optional<std::pair<double, double>>> measure(const fs::path& path);
Result<std::optional<std::unique_ptr<Metered>>> metered(const fs::path& path, dsp::Meter meter,
                                                        std::optional<dsp::Limiter> limiter);

// The staging file of a pass, in a private folder made for it beside the
// recording ("." + file name + ".loudness-" and six characters, mode 0700),
// so it can never be a file of the user's.
Result<fs::path> make_staging(const fs::path& recording);
// Removes the staging file and its folder.
void remove_staging(const fs::path& staging);
// Moves the staging file over the recording, durably.
Result<void> replace(const fs::path& staging, const fs::path& recording);
// Removes the staging file, keeping its folder.
Result<void> clear(const fs::path& staging);
// The folders earlier passes on this recording left (a killed take): only
// private folders of this user of the pass's name that hold nothing else.
std::vector<fs::path> leftovers(const fs::path& recording);
void clear_leftovers(const fs::path& recording);

// Compares a rewrite with the take it came from; an error names the first
// difference.
Result<void> verify(const native::Inspection& take, const native::Inspection& rewritten);

}  // namespace virodada::loudness
