#pragma once
// How much of an MPEG-4 file is whole, read without changing it: the end
// of its last box that leaves it playable (the movie header, then each
// movie fragment with its media data), how long the video in that part
// plays, and whether the file was finished by its writer. Only box headers
// and the small movie and fragment headers are read, never the media, so
// a file of hours is answered in milliseconds.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace virodada::media {

struct Mp4Extent {
    // The size the file may be cut to and still decode to its last picture.
    uint64_t whole_bytes = 0;
    // Where the video of that part ends; none when it holds no video sample.
    std::optional<int64_t> video_end_us;
    // The writer's last step is there: the fragment index after the last
    // fragment, or, for a file without fragments, its one media data box
    // after a movie header that lists the samples.
    bool finished = false;
};

// The kind of the failure of a file without a complete movie header:
// nothing in it can play.
inline constexpr std::string_view kNoMovieHeader = "no movie header";

// Fails when the file cannot be read or has no complete movie header.
Result<Mp4Extent> read_extent(int fd);
Result<Mp4Extent> read_extent(const std::filesystem::path& path);

}  // namespace virodada::media
