#pragma once
// One transcript job from start to end, on the job thread: decode the
// recording's audio into the canonical WAV, run the helper and check what
// it reports, write the transcript files of the next free revision and
// commit the manifest. Every stage boundary is saved in the manifest, so a
// crash leaves a status that says how far the job got.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "transcript/child/child.hpp"
#include "transcript/jobs/worker.hpp"
#include "transcript/manifest.hpp"

namespace virodada::transcript::pipeline {

namespace fs = std::filesystem;

struct Job {
    manifest::Manifest manifest;
    fs::path video;
    fs::path manifest_path;
    std::string attempt_id;
    fs::path transcript_dir;
    std::optional<fs::path> transcriber_path;
    std::vector<manifest::Artifact> pending_artifacts;

    // The job of the manifest beside `video`, as the queue hands it over.
    static Job of(manifest::Manifest m, const fs::path& video, std::optional<fs::path> transcriber_path);
};

namespace end {
struct NoAudio {};
struct Complete {};
using Failed = manifest::Failure;
struct Cancelled {};
struct Deferred {};
}  // namespace end
using End = std::variant<end::NoAudio, end::Complete, end::Failed, end::Cancelled, end::Deferred>;

// Free bytes a job needs before it decodes: an eight-hour WAV and headroom.
inline constexpr uint64_t kNeededBytes = 115'200'000 + 16'777'216;
// Free bytes below which decoding stops.
inline constexpr uint64_t kDecodeFloor = 16'777'216;

void run(Job job, const Deps& deps, const child::CancelToken& token, const EventSender& events);

// The work files of one run, named by its run id.
fs::path temp_wav(const fs::path& transcript_dir, const std::string& attempt_id);
fs::path temp_request(const fs::path& transcript_dir, const std::string& attempt_id);

}  // namespace virodada::transcript::pipeline
