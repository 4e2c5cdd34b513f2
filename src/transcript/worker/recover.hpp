#pragma once
// Recovery of transcript jobs that an earlier run left behind: the scan of a
// library's transcript folders (on a helper thread, read only) and its
// application on the worker thread, which makes the manifests honest again
// and removes work files and temporaries whose jobs are over.
//
// A job cut off mid-run, or queued by an earlier run of the application,
// ends as interrupted and runs again only when the user asks (Retry).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "transcript/jobs/worker.hpp"
#include "transcript/manifest.hpp"

namespace virodada::transcript::worker {

namespace fs = std::filesystem;

// A job this worker queued or retried: its transcript folder
// (canonical when it can be) and its id.
struct SessionKey {
    fs::path dir;
    std::string job_id;

    static SessionKey make(const fs::path& dir, std::string job_id);
    bool operator==(const SessionKey&) const = default;
};
struct SessionKeyHash {
    size_t operator()(const SessionKey& k) const;
};
using KeySet = std::unordered_set<SessionKey, SessionKeyHash>;

namespace recover {

struct Seen {
    std::string name;
    std::string job_id;
    std::optional<std::string> note;  // a complete job whose files have a problem
    int64_t updated_at_ms = 0;
};

struct FolderScan {
    fs::path dir;
    std::vector<std::string> names;  // sorted by bytes
    std::vector<Seen> seen;
};

// `folder` joined with `name` when the name is one plain file name.
std::optional<fs::path> leaf_in(const fs::path& folder, const std::string& name);
// What is wrong with the files of a complete job, or none.
std::optional<std::string> complete_artifact_note(const fs::path& folder, const manifest::Manifest& m);

FolderScan scan(const fs::path& folder);
// Rolls back interrupted organisations, then scans every transcript folder
// of the library and hands each scan to `send`, the library folder last.
void scan_library(const fs::path& library, const std::function<void(FolderScan)>& send);

// Reconciles one scanned folder; the running job is never touched.
void apply(const FolderScan& scan, const std::optional<std::string>& running_job, const KeySet& owned,
           const EventSender& events);

}  // namespace recover
}  // namespace virodada::transcript::worker
