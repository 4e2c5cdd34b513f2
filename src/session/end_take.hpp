#pragma once
// The end of a take, one step for the app's take and the `record` command:
// the bundle's index records how the take ended, found where the bundle is
// now, and the words say where the video is.

#include <filesystem>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "record/types.hpp"
#include "recordings/bundle.hpp"

namespace virodada::session {

namespace fs = std::filesystem;

// Where the take's video is now: in its bundle where the bundle is now
// when the bundle still holds it, else where the engine finished it
// (`stats.path`, which follows the file and its bundle through renames and
// moves on their file system), else the take's path in its bundle where
// that is now.
fs::path video_of(const recordings::Take& take, const record::Stats& stats);

// Writes the presentation record of the take's video at its place.
using WriteSidecar = std::function<Result<fs::path>(const fs::path& video)>;

// A take whose stop returned its statistics: first its presentation record
// (`sidecar`; a failure is said on standard error), then its index, the
// last word: "complete", or "cut_short" when the capture had stopped before
// the end, with the take's length; then the lease is released. An index
// that cannot be written fails the take, with the video kept and its place
// named. Returns the video's place.
Result<fs::path> save_take(recordings::Take& take, const record::Stats& stats, const WriteSidecar& sidecar);

// A take cut short by a fault (a full disk, a lost display): the index says
// "cut_short" with what the file holds, and an index that cannot be written
// is said on standard error. Returns what was kept and where ("kept 12.0 s
// at PATH").
std::string keep_cut_short(recordings::Take& take, const record::Stats& stats);

// The error of a stop that failed, saying that nothing was kept when
// nothing is left where the take's video is now.
Error stop_failed(const recordings::Take& take, Error error);

}  // namespace virodada::session
