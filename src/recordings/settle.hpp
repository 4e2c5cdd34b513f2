#pragma once
// A take whose recorder is gone without saying how it ended (killed, a
// power cut) still says "recording". Settling it writes what its file
// holds into its index, and nothing else: the video is never touched, and
// only proof that its recorder is gone lets it happen. A take that cannot
// be proven stale stays "recording", whatever a lease or a file's age says.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "recordings/layout.hpp"

namespace virodada::recordings {

namespace fs = std::filesystem;

// A file that has not changed for this long is no longer being written.
inline constexpr std::chrono::seconds kQuietBeforeSettling{60};

// What one look at a file saw, to tell whether it changed since. Its
// inode is no part of it: a FUSE file system may number a file anew each
// time it is looked up. A file renamed over another differs all the same,
// in its change time.
struct FileMark {
    uint64_t size = 0;
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;

    bool operator==(const FileMark&) const = default;
};
FileMark mark_of(const struct stat& st);
// The mark of whatever is at `path`, looked at without following a
// symbolic link; none when nothing can be looked at there.
std::optional<FileMark> mark_of(const fs::path& path);
// The file has not changed for `kQuietBeforeSettling` by `now`.
bool quiet_long_enough(const FileMark& mark, std::chrono::system_clock::time_point now);

// Who is recording the take of an index that says "recording".
enum class Recorder {
    running,    // its recorder runs on this machine, or may (it cannot be told)
    elsewhere,  // another machine records it, or did
    unnamed,    // no recorder is named (an older bundle, or one from a copy)
    gone,       // its recorder on this machine has ended
};
// The index names the machine and the boot by their app-specific ids, or,
// written by an earlier version, by the ids themselves.
Recorder who_records(const layout::Index& index);

// What a scan saw of a take before settling it: its video, or, for a
// bundle that holds no video (a take killed before its first picture),
// the bundle folder.
struct TakeLook {
    std::optional<FileMark> video;
    FileMark folder;
};

struct Settling {
    enum class Outcome {
        settled,  // the index now says `state`
        left,     // left as it is until it changes
        again,    // left for now: its lease was busy, or it changed too lately; worth another try
    };
    Outcome outcome = Outcome::left;
    std::string state;
};

// Settles the take of `video` when its index names a recorder of this
// machine that has ended, what `seen` saw is still there unchanged and has
// not changed for `kQuietBeforeSettling`, and the bundle's lock file exists
// and its exclusive lease is free. Everything is checked again under that
// lease, reached without following a symbolic link out of the bundle; then
// only the index is replaced, and the recorder it named is dropped.
Result<Settling> settle_stale_take(const fs::path& video, const TakeLook& seen,
                                   std::chrono::system_clock::time_point now);

// Notes in the index of the bundle folder `bundle` that takes a stopped
// loudness pass had set aside were put back in it at `names` (plain names
// in the bundle), once each, so its row says so after every scan forgets.
// Only the index changes, replaced whole, and only where nothing else may
// be writing it: under the bundle's exclusive lease, reached without
// following a symbolic link, with a take still saying "recording" proven
// stale as for settling; `leased`: the caller is the take itself, holding
// its own lease. Whether the index says it now; false: left for a later try.
Result<bool> note_found_again(const fs::path& bundle, const std::vector<std::string>& names, bool leased = false);

}  // namespace virodada::recordings
