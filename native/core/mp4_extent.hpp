#pragma once
// How much of an MPEG-4 file is whole, read without changing it: the end
// of its last box that leaves it playable (the movie header, then each
// movie fragment with its media data), how long the video in that part
// plays, and whether the file was finished by its writer. Only box headers
// and the small movie and fragment headers are read, never the media, so
// a file of hours is answered in milliseconds, and every count a header
// gives is held against the bytes that header has: no file costs more work
// than its size.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "native/core/mp4_walk.hpp"

namespace virodada::media {

// The kind of the failure of a file without a complete movie header:
// nothing in it can play.
inline constexpr std::string_view kNoMovieHeader = "no movie header";
// The kind of the failure of a file whose samples claim to play longer
// than any take.
inline constexpr std::string_view kLongerThanATake = "longer than a take";

// Fails when the file cannot be read, has no complete movie header, or
// claims a length past `kMaxTakeSecs`: no take of ours plays longer.
Result<Mp4Extent> read_extent(int fd);
Result<Mp4Extent> read_extent(const std::filesystem::path& path);

}  // namespace virodada::media
