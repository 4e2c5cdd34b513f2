#pragma once
// The next free recording and showing a path or link to the user. Apart from
// the XDG folders, since these reach the recordings and the title journal.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "recordings/bundle.hpp"

namespace virodada::paths {

namespace fs = std::filesystem;

// Tries per call of next_file before it gives up.
inline constexpr unsigned kNameTries = 999;

// Creates the next free recording bundle "rec-YYYYMMDD-HHMMSS[-n]" (local
// time) in `out_dir`, with its index, and returns its "video.mp4" path.
Result<fs::path> next_file(const fs::path& out_dir);
// As next_file, at a given instant.
Result<fs::path> next_file_at(const fs::path& out_dir, std::chrono::system_clock::time_point now);
// Whether anything is at `path`, a dangling symbolic link included.
Result<bool> path_taken(const fs::path& path);

// The start of a take in one call: a new bundle, guarded, then leased shared.
// Nothing of ours can fail after the bundle exists without the guard there to
// mark it "failed".
Result<recordings::Take> begin_take(const fs::path& out_dir);

// Shows a file or folder with the desktop's opener (xdg-open), without
// waiting. A recording's name is first protected from automatic titling;
// when that fails the recording is not opened and the reason is printed.
// Fails when the opener cannot be started, naming the package that has it.
Result<void> open_path(const fs::path& path);
// Opens an http or https link; any other link is refused on standard error.
void open_url(std::string_view link);

}  // namespace virodada::paths
