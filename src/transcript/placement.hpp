#pragma once
// Whether a transcript job manifest really belongs where it lies: a
// manifest copied beside another recording, left by a replaced recording
// or reached through a link is never taken, changed or removed.

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "transcript/manifest.hpp"

namespace virodada::transcript::worker::queue {

namespace fs = std::filesystem;
using manifest::Manifest;
using manifest::RecordingIdentity;

inline constexpr std::string_view kManifestSuffix = ".transcript-job.json";

bool job_matches_record(std::string_view job, const Manifest& m);
// The recording is a regular file directly in its folder, as recorded.
std::optional<Error> require_sibling_source(const fs::path& path, const RecordingIdentity& id);
// Prints why on standard error when a manifest is found not to belong.
bool record_belongs_on_path(const fs::path& manifest_path, const Manifest& m);
// The manifest, when `path` is a regular file that loads; else prints why.
std::optional<Manifest> load_if_regular(const fs::path& path);
Result<std::pair<fs::path, Manifest>> load_for_job(const fs::path& recording, std::string_view job);
std::vector<fs::path> manifest_paths(const std::vector<fs::path>& transcript_folders);

}  // namespace virodada::transcript::worker::queue
