#pragma once
// The transcript job manifest: the one file that records a recording's
// transcript job, read and checked here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "transcript/identity/identity.hpp"

namespace virodada::transcript::manifest {

namespace fs = std::filesystem;

inline constexpr std::string_view kSchema = "virodada.transcript-job/v1";

// In file order; the first four are active, the rest terminal.
enum class Status : uint8_t { queued, decoding, transcribing, writing, complete, no_audio, failed, cancelled, interrupted };

std::string_view status_name(Status s);
std::optional<Status> parse_status(std::string_view name);
inline bool is_active(Status s) { return s <= Status::writing; }

using identity::RecordingIdentity;

// A manifest bigger than this is not read at all.
inline constexpr size_t kManifestLimit = 4 * 1024 * 1024;

struct Provenance {
    std::string runtime_revision;
    std::string vad_revision;
    std::string segmentation_revision;
    bool operator==(const Provenance&) const = default;
};

struct Failure {
    std::string code;
    std::string message;
    bool retryable = false;
    bool operator==(const Failure&) const = default;
};

struct Artifact {
    std::string name;
    uint64_t size_bytes = 0;
    std::string sha256;
    bool operator==(const Artifact&) const = default;

    // Reads the whole file and names it by its file name.
    static Result<Artifact> of(const fs::path& path);
};

struct AttemptBackend {
    std::string protocol;
    std::string executable;
    std::string executable_sha256;
    std::optional<std::string> model_directory;
    std::optional<std::string> model_revision;
    std::optional<std::string> language;
    bool operator==(const AttemptBackend&) const = default;
};

struct Attempt {
    std::optional<AttemptBackend> backend;
    std::optional<Failure> failure;
    std::string attempt;
    int64_t started_at_ms = 0;
    std::optional<int64_t> ended_at_ms;
    Status status = Status::queued;
    bool operator==(const Attempt&) const = default;
};

struct Manifest {
    std::string schema;
    std::string job;
    std::string attempt;
    Status status = Status::queued;
    RecordingIdentity source;
    int64_t created_at_ms = 0;
    int64_t updated_at_ms = 0;
    std::optional<int64_t> duration_us;
    std::optional<std::string> protocol;
    std::optional<std::string> provider;
    std::optional<std::string> model_id;
    std::optional<std::string> model_revision;
    std::optional<Provenance> provenance;
    std::optional<std::string> timing;
    std::vector<Artifact> artifacts;
    std::optional<Failure> failure;
    std::vector<Attempt> attempts;

    bool operator==(const Manifest&) const = default;

    // The first manifest of a job: queued, with attempt 1 open.
    static Manifest make(std::string job, RecordingIdentity source);
    // Reads and validates the manifest at `path`; the source path comes back
    // absolute. A file that fails is never touched.
    static Result<Manifest> load(const fs::path& path);
    // Validates and replaces the file atomically; a bundle's source is
    // written relative to the bundle.
    Result<void> save(const fs::path& path) const;
    Result<void> check_invariants() const;

    // A status change allowed by the transition table; the last attempt
    // follows it. Nothing changes on a refusal.
    Result<void> transition(Status to);
    // Closes the last attempt and reopens the job as queued under `number`.
    Result<void> begin_attempt(uint32_t number);
    // The largest attempt number in the current attempt and the history.
    uint32_t highest_attempt() const;
    // Every artifact still holds the bytes the job wrote.
    Result<void> validate_artifacts(const fs::path& transcript_dir) const;
    // The first artifact of job `job` whose name ends with `suffix`.
    std::optional<fs::path> artifact_path(std::string_view job, const fs::path& transcript_dir,
                                          std::string_view suffix) const;
};

// Milliseconds since the Unix epoch; 0 before it.
int64_t now_ms();

// The number of `attempt` when it is the canonical "<job>-a<n>" with n ≥ 1.
Result<uint32_t> attempt_number_for_job(std::string_view job, std::string_view attempt);

}  // namespace virodada::transcript::manifest
