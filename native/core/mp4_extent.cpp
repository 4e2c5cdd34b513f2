#include "native/core/mp4_extent.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <string_view>
#include <vector>

#include "base/sys/sys.hpp"

namespace virodada::media {

namespace {

// A movie header or a fragment header larger than this is no header of a
// take; it is read whole, so the limit keeps a damaged size from costing memory.
constexpr uint64_t kHeaderBoxLimit = 256ull << 20;

constexpr uint32_t kTfhdBaseOffset = 0x01, kTfhdDescription = 0x02, kTfhdDuration = 0x08;
constexpr uint32_t kTrunDataOffset = 0x01, kTrunFirstFlags = 0x04, kTrunDuration = 0x100, kTrunSize = 0x200,
                   kTrunFlags = 0x400, kTrunComposition = 0x800;

uint64_t big_endian(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

// Reads exactly `n` bytes at `at`; false at the end of the file.
Result<bool> read_at(int fd, uint64_t at, unsigned char* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t got = ::pread(fd, out + done, n - done, off_t(at + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno(errno).add_context("read the recording"));
        }
        if (got == 0) return false;
        done += size_t(got);
    }
    return true;
}

// A box inside a box read into memory.
struct Box {
    std::string_view type;
    const unsigned char* body = nullptr;
    uint64_t size = 0;
};

// The child boxes of `data`; a child that runs past its parent ends the list.
std::vector<Box> children(const unsigned char* data, uint64_t size) {
    std::vector<Box> out;
    uint64_t at = 0;
    while (at + 8 <= size) {
        uint64_t length = big_endian(data + at, 4), header = 8;
        if (length == 1) {
            if (at + 16 > size) break;
            length = big_endian(data + at + 8, 8);
            header = 16;
        } else if (length == 0) {
            length = size - at;
        }
        if (length < header || length > size - at) break;
        out.push_back({std::string_view(reinterpret_cast<const char*>(data + at + 4), 4), data + at + header,
                       length - header});
        at += length;
    }
    return out;
}

const Box* child(const std::vector<Box>& boxes, std::string_view type) {
    for (const Box& b : boxes)
        if (b.type == type) return &b;
    return nullptr;
}

// Reads fields of a box body in order; reading past its end marks it bad.
struct Reader {
    const unsigned char* p;
    uint64_t left;
    bool bad = false;
    uint64_t take(int bytes) {
        if (left < uint64_t(bytes)) {
            bad = true;
            left = 0;
            return 0;
        }
        uint64_t v = big_endian(p, bytes);
        p += bytes;
        left -= uint64_t(bytes);
        return v;
    }
};

struct Track {
    uint64_t timescale = 0;
    uint64_t duration = 0;  // of the movie header's own samples
    uint64_t default_duration = 0;
    bool video = false;
    uint64_t end = 0;  // decode time after the last sample of the whole fragments
};

void read_trak(const Box& trak, std::map<uint32_t, Track>& tracks) {
    auto parts = children(trak.body, trak.size);
    const Box* tkhd = child(parts, "tkhd");
    const Box* mdia = child(parts, "mdia");
    if (!tkhd || !mdia) return;
    Reader th{tkhd->body, tkhd->size};
    const uint64_t version = th.take(1);
    th.take(3);
    th.take(version == 1 ? 16 : 8);
    const auto id = uint32_t(th.take(4));
    if (th.bad) return;
    auto media = children(mdia->body, mdia->size);
    const Box* mdhd = child(media, "mdhd");
    const Box* hdlr = child(media, "hdlr");
    if (!mdhd || !hdlr) return;
    Track t;
    Reader mh{mdhd->body, mdhd->size};
    const uint64_t mv = mh.take(1);
    mh.take(3);
    mh.take(mv == 1 ? 16 : 8);
    t.timescale = mh.take(4);
    t.duration = mh.take(mv == 1 ? 8 : 4);
    Reader hr{hdlr->body, hdlr->size};
    hr.take(8);
    t.video = hr.take(4) == big_endian(reinterpret_cast<const unsigned char*>("vide"), 4);
    if (mh.bad || hr.bad || t.timescale == 0) return;
    tracks[id] = t;
}

void read_moov(const Box& moov, std::map<uint32_t, Track>& tracks, bool& fragmented) {
    auto parts = children(moov.body, moov.size);
    for (const Box& b : parts)
        if (b.type == "trak") read_trak(b, tracks);
    const Box* mvex = child(parts, "mvex");
    fragmented = mvex != nullptr;
    if (!mvex) return;
    for (const Box& trex : children(mvex->body, mvex->size)) {
        if (trex.type != "trex") continue;
        Reader r{trex.body, trex.size};
        r.take(4);
        const auto id = uint32_t(r.take(4));
        r.take(4);
        const uint64_t duration = r.take(4);
        if (!r.bad && tracks.contains(id)) tracks[id].default_duration = duration;
    }
}

// The decode times a fragment's track runs end at, by track; applied only
// once the fragment's media data is whole.
using FragmentEnds = std::map<uint32_t, uint64_t>;

FragmentEnds read_moof(const Box& moof, const std::map<uint32_t, Track>& tracks) {
    FragmentEnds ends;
    for (const Box& traf : children(moof.body, moof.size)) {
        if (traf.type != "traf") continue;
        auto parts = children(traf.body, traf.size);
        const Box* tfhd = child(parts, "tfhd");
        if (!tfhd) continue;
        Reader h{tfhd->body, tfhd->size};
        h.take(1);
        const auto flags = uint32_t(h.take(3));
        const auto id = uint32_t(h.take(4));
        auto known = tracks.find(id);
        if (h.bad || known == tracks.end()) continue;
        if (flags & kTfhdBaseOffset) h.take(8);
        if (flags & kTfhdDescription) h.take(4);
        uint64_t default_duration = known->second.default_duration;
        if (flags & kTfhdDuration) default_duration = h.take(4);
        if (h.bad) continue;
        uint64_t at = ends.contains(id) ? ends[id] : known->second.end;
        if (const Box* tfdt = child(parts, "tfdt")) {
            Reader d{tfdt->body, tfdt->size};
            const uint64_t version = d.take(1);
            d.take(3);
            const uint64_t base = d.take(version == 1 ? 8 : 4);
            if (!d.bad) at = base;
        }
        for (const Box& trun : parts) {
            if (trun.type != "trun") continue;
            Reader r{trun.body, trun.size};
            r.take(1);
            const auto tf = uint32_t(r.take(3));
            const uint64_t count = r.take(4);
            if (tf & kTrunDataOffset) r.take(4);
            if (tf & kTrunFirstFlags) r.take(4);
            for (uint64_t i = 0; i < count && !r.bad; ++i) {
                at += (tf & kTrunDuration) ? r.take(4) : default_duration;
                if (tf & kTrunSize) r.take(4);
                if (tf & kTrunFlags) r.take(4);
                if (tf & kTrunComposition) r.take(4);
            }
            if (r.bad) break;
        }
        ends[id] = at;
    }
    return ends;
}

Result<std::vector<unsigned char>> read_box(int fd, uint64_t at, uint64_t length) {
    if (length > kHeaderBoxLimit) return fail("the recording's header is too large to read");
    std::vector<unsigned char> body(size_t(length), 0);
    if (!TRY(read_at(fd, at, body.data(), body.size()))) return fail("the recording ended inside its header");
    return body;
}

}  // namespace

Result<Mp4Extent> read_extent(int fd) {
    const struct stat st = TRY(sys::fstat(fd));
    if (!S_ISREG(st.st_mode)) return fail("the recording is not a regular file");
    const uint64_t size = uint64_t(st.st_size);

    Mp4Extent out;
    std::map<uint32_t, Track> tracks;
    bool movie = false, fragmented = false, fragment_open = false, media_after_movie = false;
    FragmentEnds pending;
    uint64_t at = 0;
    while (at + 8 <= size) {
        std::array<unsigned char, 16> head{};
        if (!TRY(read_at(fd, at, head.data(), 8))) break;
        uint64_t length = big_endian(head.data(), 4);
        uint64_t header = 8;
        if (length == 1) {
            if (!TRY(read_at(fd, at + 8, head.data() + 8, 8))) break;
            length = big_endian(head.data() + 8, 8);
            header = 16;
        }
        // A box "to the end of the file" (size 0) was never closed.
        if (length < header || length > size - at) break;
        const std::string_view type(reinterpret_cast<const char*>(head.data() + 4), 4);
        if (type == "moov") {
            auto body = TRY(read_box(fd, at + header, length - header));
            read_moov(Box{type, body.data(), body.size()}, tracks, fragmented);
            movie = true;
            out.whole_bytes = at + length;
        } else if (type == "moof") {
            auto body = TRY(read_box(fd, at + header, length - header));
            pending = read_moof(Box{type, body.data(), body.size()}, tracks);
            fragment_open = true;
        } else if (type == "mdat") {
            if (movie) {
                out.whole_bytes = at + length;
                for (const auto& [id, end] : pending) tracks[id].end = std::max(tracks[id].end, end);
                media_after_movie = true;
            }
            pending.clear();
            fragment_open = false;
        } else if (!fragment_open) {
            out.whole_bytes = at + length;
            if (type == "mfra" && movie && fragmented) out.finished = true;
        }
        at += length;
    }
    if (!movie) {
        return std::unexpected(
            Error("the recording has no complete movie header").with_kind(std::string(kNoMovieHeader)));
    }

    int64_t end_us = -1;
    for (const auto& [id, t] : tracks) {
        if (!t.video) continue;
        // A file without fragments lists its samples in the movie header.
        const uint64_t ticks = fragmented ? t.end : t.duration;
        if (ticks == 0) continue;
        end_us = std::max(end_us, int64_t(ticks / t.timescale * 1'000'000 + ticks % t.timescale * 1'000'000 / t.timescale));
    }
    if (end_us > 0) out.video_end_us = end_us;
    if (!fragmented && media_after_movie && out.video_end_us) out.finished = true;
    return out;
}

Result<Mp4Extent> read_extent(const std::filesystem::path& path) {
    sys::Fd fd = TRY(sys::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    return read_extent(fd.get());
}

}  // namespace virodada::media
