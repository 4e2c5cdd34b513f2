#pragma once
// A take whose recorder is gone without saying how it ended (killed, a
// power cut) still says "recording". Settling it writes what its file
// holds into its index, and nothing else: the video is never touched, and
// only proof that its recorder is gone lets it happen. A take that cannot
// be proven stale stays "recording", whatever a lease or a file's age says.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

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
// The mark of a regular file, looked at without following a symbolic link;
// none for anything else or nothing.
std::optional<FileMark> mark_of(const fs::path& path);

// Who is recording the take of an index that says "recording".
enum class Recorder {
    running,    // its recorder runs on this machine, or may (it cannot be told)
    elsewhere,  // another machine records it, or did
    unnamed,    // no recorder is named (an older bundle, or one from a copy)
    gone,       // its recorder on this machine has ended
};
Recorder who_records(const layout::Index& index);

// Settles the take of `video` when its index names a recorder of this
// machine that has ended, the video is the file `seen` saw before and has
// not changed since nor for `kQuietBeforeSettling`, and the bundle's lock
// file exists and its exclusive lease is free. Everything is checked again
// under that lease, reached without following a symbolic link out of the
// bundle; then only the index is replaced. Returns the new state, or none
// when the take was left as it is.
Result<std::optional<std::string>> settle_stale_take(const fs::path& video, const FileMark& seen,
                                                     std::chrono::system_clock::time_point now);

}  // namespace virodada::recordings
