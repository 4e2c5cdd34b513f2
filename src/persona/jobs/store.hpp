#pragma once
// The render store of a recording: where its attempt folders lie, how they
// are named and locked, the job record in a form that survives moving the
// recording, the checks every persona file passes (never through a final
// link, regular, private), and the recovery of earlier attempts.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sys/sys.hpp"
#include "persona/jobs/jobs.hpp"
#include "recordings/bundle.hpp"

namespace virodada::persona::jobs::store {

inline constexpr const char* kLockFile = ".lock";
inline constexpr size_t kRecordLimit = 1'048'576;
inline constexpr const char* kInterrupted = "Rendering was interrupted. Retry to create a new attempt.";
inline constexpr const char* kChanged = "The source or completed persona export is missing or has changed.";

// The recording's render store; creates nothing.
Result<fs::path> root_for(const fs::path& video);
// A new attempt name: "render-<ns since epoch, hex>-<counter, hex>".
std::string attempt_name();
// Whether recovery considers an entry of the store.
bool is_attempt_name(std::string_view name);

// Opens a real directory (never a link) and makes it 0700.
Result<sys::Fd> directory(const fs::path& path);
Result<sys::Fd> read_regular(const fs::path& path);
// A regular file with a single link, made 0600.
Result<void> private_file(const fs::path& path);
Result<RecordingIdentity> identity_regular(const fs::path& path);
Result<void> verify_source(const RecordingIdentity& identity);

Job portable(const Job& job);
// Replaces `job.json` in the folder atomically with the portable form.
Result<void> save(const fs::path& attempt, const Job& job);
// The bundle video an attempt folder belongs to, when it lies in a bundle.
std::optional<fs::path> bundle_video(const fs::path& attempt);

class Lease {
public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    ~Lease();
    const fs::path& folder() const { return folder_; }

private:
    friend Result<std::optional<Lease>> lease(const fs::path& attempt, bool create);
    Lease(fs::path folder, sys::Fd fd, std::optional<recordings::Lease> recording)
        : folder_(std::move(folder)), fd_(std::move(fd)), recording_(std::move(recording)) {}
    fs::path folder_;
    sys::Fd fd_;
    std::optional<recordings::Lease> recording_;
};

// The attempt's exclusive lock, or nothing when another holder has it.
Result<std::optional<Lease>> lease(const fs::path& attempt, bool create);

// Reads a leased attempt's record, with paths made absolute again.
Result<Job> load(const fs::path& attempt);

}  // namespace virodada::persona::jobs::store

namespace virodada::persona::jobs {
// The recording's attempts, oldest first, after marking those a crash left
// live as interrupted and published ones that no longer verify as failed.
Result<std::vector<Job>> recover(const fs::path& video);
}  // namespace virodada::persona::jobs
