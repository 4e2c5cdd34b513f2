#pragma once
// The interface's picture of transcript jobs: one view per recording, built
// from its job manifest on disk and kept current by the worker's events,
// the status line the main panel shows and the transcript files a finished
// job offers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "transcript/manifest.hpp"

namespace virodada::transcript::view {

namespace fs = std::filesystem;

struct TranscriptView {
    std::string job_id;
    fs::path path;  // the recording's video
    fs::path key;   // the comparison key of `path`
    std::string detail;
    int64_t consumed_us = 0;
    int64_t duration_us = 0;
    manifest::Status status = manifest::Status::queued;
    bool operator==(const TranscriptView&) const = default;
};

// The revision-1 manifest of `recording` when it is a regular file that
// loads and belongs there.
std::optional<manifest::Manifest> read_job(const fs::path& recording);

// The view of a recording's job as its manifest says; none without one.
std::optional<TranscriptView> hydrate(const fs::path& recording, fs::path key);

// "Transcript · …", empty without a view.
std::string line(const std::optional<TranscriptView>& view);
// "1:05" for 65 s; negative times count as 0.
std::string clock_text(int64_t us);

// The file of the view's complete job whose name ends with `suffix`, when it
// is a regular file. A job whose files carry a warning offers none: what is
// left of them no longer matches what the job wrote.
std::optional<fs::path> file(const TranscriptView& view, std::string_view suffix);

// Whether Retry is offered for a failed, cancelled or interrupted job;
// `ready` is the readiness probe's latest answer.
bool can_retry(const TranscriptView& view, bool ready);

}  // namespace virodada::transcript::view
