#pragma once
// Automatic naming's changes to a recording: admitting a new recording,
// committing a generated title as the bundle's new folder name behind the
// title journal, skipping, and rolling back a rename a crash cut short. Every
// change holds the recording's exclusive lease and re-checks the journal
// under it; only `transcript` also runs on the title worker.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/config.hpp"
#include "naming/state.hpp"

namespace virodada::naming::state {

inline constexpr size_t kTranscriptLimit = 8 * 1024 * 1024;
inline constexpr std::string_view kAdmittedModel = "LiquidAI/LFM3-1.7B Q4_K_M";
inline constexpr std::string_view kTitleSeparator = " \u2014 ";

struct Transcript {
    std::string text;
    std::string digest;  // lower-case hexadecimal SHA-256 of `text`
};

// Creates the journal of a newly saved recording; an existing one is kept.
Result<void> admit(const fs::path& video);
// Renames the recording to "<date> — <title>"; returns the new video path.
Result<fs::path> apply(const fs::path& video, std::string_view digest, std::string_view title,
                       std::string_view model, config::Config& settings, const fs::path& settings_path);
// Marks a pending recording "skipped" with a reason.
Result<void> skip(const fs::path& video, std::string_view detail);
// Rolls back a pending rename; returns the video path afterwards.
Result<fs::path> recover(const fs::path& video, config::Config& settings, const fs::path& settings_path);
// As recover, for a caller that holds the exclusive lease.
Result<fs::path> recover_locked(const fs::path& video, config::Config& settings, const fs::path& settings_path);
// The committed plain-text transcript and its digest, under a shared lease.
Result<Transcript> transcript(const fs::path& video);
Result<Transcript> transcript_locked(const fs::path& video);

// "2025-03-04_09-05-07" for a capture time in milliseconds since the epoch,
// in local time.
Result<std::string> capture_date(uint64_t created_at_ms);

}  // namespace virodada::naming::state
