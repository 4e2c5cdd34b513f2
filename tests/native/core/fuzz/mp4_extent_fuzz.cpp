// Any bytes as a video in the library: the walk behind the extent reader
// answers or refuses within work in proportion to the bytes, never reads
// outside a box or the file, and what it calls whole lies inside the file.
#include <cstdint>
#include <cstring>

#include "native/core/mp4_walk.hpp"

using namespace virodada::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Mp4Walk walk = walk_mp4(size, [&](uint64_t at, unsigned char* out, size_t n) -> int64_t {
        // Never asked for bytes past the end of the file.
        if (at > size || n > size - at) __builtin_trap();
        std::memcpy(out, data + at, n);
        return int64_t(n);
    });
    if (walk.refusal != Mp4Refusal::None) return 0;
    const Mp4Extent& e = walk.extent;
    if (e.whole_bytes > size) __builtin_trap();
    if (e.video_end_us && (*e.video_end_us <= 0 || uint64_t(*e.video_end_us) > kMaxTakeSecs * 1'000'000))
        __builtin_trap();
    auto inside = [&](const Mp4LengthField& f) {
        return f.bytes == 0 || (f.at <= size && uint64_t(f.bytes) <= size - f.at);
    };
    if (!inside(e.mvhd_duration) || !inside(e.mehd_duration)) __builtin_trap();
    for (const Mp4TrackExtent& t : e.tracks)
        if (t.timescale == 0 || !inside(t.tkhd_duration) || !inside(t.mdhd_duration)) __builtin_trap();
    return 0;
}
