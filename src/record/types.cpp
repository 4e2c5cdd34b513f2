/*
 * Puts a take's outcome into words for the user and into facts for diagnostics, from its
 * statistics and, for a failed take, from what is on disk.
 */
#include "record/types.hpp"

#include <vector>

#include <fmt/ranges.h>

namespace virodada::record {

std::string kept_words(const Stats& stats, const fs::path& video) {
    return fmt::format("kept {:.1f} s at {}", double(stats.duration.secs) + stats.duration.nanos / 1e9,
                       video.string());
}

std::optional<std::string> sound_gap_words(const Stats& stats) {
    std::vector<std::string> parts;
    auto gap = [&](std::string_view source, bool recorded, uint64_t ms) {
        // A gap of 0 adds nothing; 2600 ms for a recorded source reads as 2.6 s. With gaps in both
        // sources the microphone's words come first, joined by a semicolon.
        if (ms == 0) return;
        if (recorded) {
            parts.push_back(fmt::format("{} delivered no sound for {:.1f} s of the take", source, double(ms) / 1000.0));
        } else {
            parts.push_back(fmt::format("{} delivered no sound at all, so the take has none of it", source));
        }
    };
    gap("the microphone", stats.mic, stats.mic_gap_ms);
    gap("the system audio", stats.system_audio, stats.system_audio_gap_ms);
    if (parts.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(parts, "; "));
}

Error nothing_kept_if_gone(Error error, const fs::path& video) {
    std::error_code ec;
    // The link itself is looked at, so a dangling one still counts as present. The error code
    // keeps this from throwing, and a failed look, such as a denied folder, is not not_found, so
    // the error then goes back unchanged.
    if (fs::symlink_status(video, ec).type() == fs::file_type::not_found) {
        error.add_context(fmt::format("no video was kept at {}", video.string()));
    }
    return error;
}

void fact_encode_file(const diag::Diag& diagnostics, const Stats& stats) {
    if (!diagnostics.on()) return;
    diagnostics.fact("encode.file", {{"path", stats.path.string()},
                                     {"encoder", stats.encoder},
                                     {"frames_in", stats.frames_in},
                                     {"frames_out", stats.frames_out},
                                     {"duration_us", stats.duration.microseconds()}});
}

}  // namespace virodada::record
