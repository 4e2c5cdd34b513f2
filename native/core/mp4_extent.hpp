#pragma once
// How much of an MPEG-4 file is whole, read without changing it: the end
// of its last box that leaves it playable (the movie header, then each
// movie fragment with its media data), how long the video in that part
// plays, and whether the file was finished by its writer. Only box headers
// and the small movie and fragment headers are read, never the media, so
// a file of hours is answered in milliseconds, and every count a header
// gives is held against the bytes that header has: no file costs more work
// than its size, and none more than a take of a year (the walk's bounds,
// mp4_walk.hpp).

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "native/core/mp4_walk.hpp"

namespace virodada::media {

// The kind of the failure of a file without a complete movie header:
// nothing in it can play.
inline constexpr std::string_view kNoMovieHeader = "no movie header";
// The kind of the failure of a file whose samples claim to play longer
// than any take.
inline constexpr std::string_view kLongerThanATake = "longer than a take";

// The kind of the failure of a file with more boxes, or more of their
// headers to read, than a take of `kMaxTakeSecs` holds (mp4_walk.hpp): the
// walk gave up on it.
inline constexpr std::string_view kPastAnyTake = "past any take";

// Fails when the file cannot be read, has no complete movie header, claims
// a length past `kMaxTakeSecs` (no take of ours plays longer), or is past
// the walk's bounds. The path is opened without following a symbolic link
// or waiting on a FIFO or a device.
Result<Mp4Extent> read_extent(int fd);
Result<Mp4Extent> read_extent(const std::filesystem::path& path);

// What the walks of files found, kept by file (device and inode) with its
// size and times, so that a file looked at again unchanged is not walked
// again. A walk of a file changed within `sys::kFileClockSlack` of it is
// not kept: the file may have changed again since, unseen in its times.
// Neither is a failed read. Safe to share between threads.
class ExtentCache {
public:
    // At most this many files are kept; the one used longest ago goes first.
    static constexpr size_t kFiles = 1024;

    // As read_extent.
    Result<Mp4Extent> read(int fd);
    Result<Mp4Extent> read(const std::filesystem::path& path);
    // How many walks this cache has made, for tests.
    uint64_t walks() const;

private:
    struct Kept {
        off_t size;
        struct timespec modified, changed;
        Mp4Walk walk;
        uint64_t used;
    };
    mutable std::mutex lock_;
    std::map<std::pair<dev_t, ino_t>, Kept> kept_;
    uint64_t uses_ = 0, walks_ = 0;
};

}  // namespace virodada::media
