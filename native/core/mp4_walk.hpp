#pragma once
// The walk over an MPEG-4 file's boxes behind `read_extent`
// (native/core/mp4_extent.hpp), on the standard library alone so that its
// fuzzer builds with nothing else.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "native/core/media_time.hpp"

namespace virodada::media {

// A movie header or a fragment header larger than this is no header of a
// take; it is read whole, so the limit keeps a damaged size from costing memory.
inline constexpr uint64_t kHeaderBoxLimit = 256ull << 20;

// The walk's bounds, sized from the longest take (`kMaxTakeSecs`): the
// writer cuts a take into fragments of at least 2 s (`kFragmentMicros`,
// native/writer/mp4_output.hpp), each a fragment header and its media data
// at the top of the file, so a take of a year holds 31.5 million boxes,
// and a few more for its file type, movie header, fragment index and any
// padding. What the walk reads of each fragment is its header (the sample
// table of 2 s: at 16 bytes a sample, 240 pictures on each of two screen
// tracks and the sound's 94 frames come to under 10 KiB) and the
// read-ahead around it; 64 KiB covers both. A file past either bound is no
// take of ours, and the walk stops there, its work bounded however many
// boxes the file has.
inline constexpr uint64_t kShortestFragmentSecs = 2;
inline constexpr uint64_t kMostFragments = kMaxTakeSecs / kShortestFragmentSecs;
inline constexpr uint64_t kMostBoxes = kMostFragments * 2 + 4096;
inline constexpr uint64_t kMostBytesReadPerFragment = 64 << 10;
inline constexpr uint64_t kMostBytesRead = kMostFragments * kMostBytesReadPerFragment + kHeaderBoxLimit;

// A length field of the movie header, where it is in the file.
struct Mp4LengthField {
    uint64_t at = 0;  // file offset of the field
    int bytes = 0;    // 4 or 8; 0: the header has no such field
};

struct Mp4TrackExtent {
    uint32_t id = 0;
    uint64_t timescale = 0;
    bool video = false;
    // Where the track's samples in the whole part end, in its timescale.
    uint64_t end = 0;
    Mp4LengthField tkhd_duration;  // in the movie's timescale
    Mp4LengthField mdhd_duration;  // in the track's timescale
};

struct Mp4Extent {
    // The size the file may be cut to and still decode to its last picture.
    uint64_t whole_bytes = 0;
    // Where the video of that part ends; none when it holds no video sample.
    std::optional<int64_t> video_end_us;
    // The writer's last step is there: the fragment index after the last
    // fragment, or, for a file without fragments, its one media data box
    // after a movie header that lists the samples.
    bool finished = false;
    // The file keeps its samples in movie fragments.
    bool fragmented = false;
    // Where the movie header states the file's length, for the writer
    // that fills it in once the length is known.
    uint64_t movie_timescale = 0;
    Mp4LengthField mvhd_duration;
    Mp4LengthField mehd_duration;  // in the movie's timescale
    std::vector<Mp4TrackExtent> tracks;
};

enum class Mp4Refusal {
    None,
    ReadFailed,        // `error` says why
    NoMovieHeader,
    LongerThanATake,   // a track claims to play past `kMaxTakeSecs`
    HeaderTooLarge,
    EndsInsideHeader,
    TooManyBoxes,      // more boxes than `kMostBoxes`
    TooMuchToRead,     // more header bytes than `kMostBytesRead`
};

struct Mp4Walk {
    Mp4Extent extent;
    Mp4Refusal refusal = Mp4Refusal::None;
    int error = 0;  // errno of a failed read
};

// Reads up to `n` bytes at `at` into `out`: how many were read, fewer only
// at the end of the file, or -errno when the read failed.
using Mp4ReadAt = std::function<int64_t(uint64_t at, unsigned char* out, size_t n)>;

// Walks a file of `size` bytes. Box headers are read from a window over
// the file, a few reads for thousands of small boxes, and the media data
// between them is skipped, never read.
Mp4Walk walk_mp4(uint64_t size, const Mp4ReadAt& read_at);

}  // namespace virodada::media
