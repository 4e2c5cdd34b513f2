#pragma once
// What is left of a fragmented MPEG-4 file whose writing stopped part way
// (a full disk, a failed write): the file cut back to its last whole movie
// fragment, and how long the video it holds plays.

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace virodada::media {

// Cuts `path` after its last complete box that leaves it playable: the
// movie header, and each movie fragment with its media data. Returns the
// kept size. Fails when the file has no complete movie header.
Result<uint64_t> cut_to_whole_fragments(const std::string& path);

// The end of the latest video packet in the file, in microseconds.
Result<int64_t> video_end_us(const std::string& path);

}  // namespace virodada::media
