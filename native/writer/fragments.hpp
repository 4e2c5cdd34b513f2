#pragma once
// What is left of a fragmented MPEG-4 file whose writing stopped part way
// (a full disk, a failed write): the file cut back to its last whole movie
// fragment, and how long the video it holds plays; and the length of a
// fragmented file stated in its own movie header, which the muxer leaves
// at zero (players that read only the header would play a fragment or two).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace virodada::media {

// Cuts `path` after its last complete box that leaves it playable: the
// movie header, and each movie fragment with its media data. Returns the
// kept size. Fails when the file has no complete movie header.
Result<uint64_t> cut_to_whole_fragments(const std::string& path);
// The same for the file open for writing as `fd`, wherever it is now.
Result<uint64_t> cut_to_whole_fragments(int fd);

// The end of the latest video packet in the file, in microseconds.
Result<int64_t> video_end_us(const std::string& path);
// The same for the file open as `fd`, wherever it is now.
Result<int64_t> video_end_us(int fd);

// The file header (file type and movie header) the muxer wrote for a
// fragmented file, with room for its length: the movie, track and media
// headers with 64-bit durations and a movie extends header in the movie
// extends box. The media data is referred to from each fragment, so the
// longer header moves nothing. None when `header` is not such a header.
std::optional<std::string> header_with_room_for_length(std::string_view header);

// Writes the length of the whole fragments of the fragmented file at
// `path` into the length fields of its movie header, in place. Each field
// is written whole and on its own, so a process killed part way leaves a
// file that plays as before. A file without fragments is left as it is.
Result<void> state_length(const std::string& path);
// The same for the file open for writing as `fd`: a take whose folder was
// renamed or moved while it recorded is stated where it is now.
Result<void> state_length(int fd);

}  // namespace virodada::media
