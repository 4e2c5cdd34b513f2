#pragma once
// The transcript job queue. There is no queue file: the queue is the set of
// job manifests in status queued that lie beside their recordings. Helpers
// prepare (leases, hashing, readiness checks) off the worker's thread; the
// worker commits and takes jobs on its own.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/error.hpp"
#include "recordings/bundle.hpp"
#include "transcript/child/child.hpp"
#include "transcript/jobs/pipeline.hpp"
#include "transcript/jobs/worker.hpp"
#include "transcript/manifest.hpp"

namespace virodada::transcript::worker::queue {

namespace fs = std::filesystem;
using manifest::Manifest;

struct PreparedEnqueue {
    fs::path path;
    std::string stem;
    identity::RecordingIdentity identity;
    std::optional<recordings::Lease> lease;  // held until the commit
};

struct PreparedRetry {
    Manifest manifest;  // exactly as the helper read it
    fs::path path;
    fs::path manifest_path;
    std::optional<recordings::Lease> lease;
};

// A failure of the transcription setup, which Retry runs again once the
// setup is repaired.
bool setup_failure(const std::string& code);

Result<PreparedEnqueue> prepare_enqueue(const fs::path& path);
Result<PreparedRetry> prepare_retry(const fs::path& path, const std::string& job_id,
                                    const std::optional<fs::path>& transcriber_path, const child::CancelToken& cancel,
                                    const Deps& deps);

// The new or existing job id; none when there is nothing to track.
Result<std::optional<std::string>> commit_prepared(const PreparedEnqueue& prepared, const Deps& deps,
                                                   const EventSender& events);
Result<std::string> commit_retry(const PreparedRetry& prepared, const EventSender& events);
Result<void> cancel_queued(const std::string& job_id, const fs::path& path, const EventSender& events);

// Manifests read once per version of their file: a file whose device,
// inode, size and change times are unchanged is not parsed again, so an idle
// worker looking for work over a large library reads no JSON.
class ManifestCache {
public:
    // The manifest when `path` is a regular file that loads; a failure is
    // printed once per version of the file.
    std::optional<Manifest> load(const fs::path& path);
    // Drops entries of files not seen since the last `sweep`.
    void sweep();
    size_t parses() const { return parses_; }

private:
    struct Version {
        dev_t dev;
        ino_t ino;
        off_t size;
        int64_t mtime_ns;
        int64_t ctime_ns;
        bool operator==(const Version&) const = default;
    };
    struct Entry {
        Version version;
        std::optional<Manifest> manifest;
        bool seen = true;
    };
    std::unordered_map<std::string, Entry> entries_;
    size_t parses_ = 0;
};

// The oldest queued job of the library (created_at_ms, then path).
std::optional<pipeline::Job> take_next(const Deps& deps, ManifestCache& cache);
// The queued job `job_id` of one transcript folder.
std::optional<pipeline::Job> take_queued(const Deps& deps, const fs::path& transcript_folder,
                                         const std::string& job_id);

}  // namespace virodada::transcript::worker::queue
