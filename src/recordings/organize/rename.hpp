#pragma once
// Giving a recording a new name. A bundle recording's name is its folder's,
// so only that folder moves; a flat recording is organised into a bundle of
// the new name instead.

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace virodada::recordings::rename {

namespace fs = std::filesystem;

// The user's rename: takes the recording's exclusive lease for the call.
// Returns the video's new path.
Result<fs::path> rename(const fs::path& video, std::string_view new_name);

// The same move for a caller that already holds the exclusive lease.
Result<fs::path> rename_locked(const fs::path& video, std::string_view new_name);

// Refuses while the recording's transcript job is still running; a missing
// manifest lets the rename go on.
Result<void> check_transcript_idle(const fs::path& video);

}  // namespace virodada::recordings::rename
