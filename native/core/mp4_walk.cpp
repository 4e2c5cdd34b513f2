#include "native/core/mp4_walk.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <map>
#include <string_view>
#include <vector>

#include "base/big_endian.hpp"

namespace virodada::media {

namespace {

// The window over the file that box headers are read from starts small
// where the walk has jumped over media data, and doubles, up to its most,
// while the walk goes on from box to box through it.
constexpr size_t kReadAheadFirst = 4 << 10;
constexpr size_t kReadAheadMost = 1 << 20;

constexpr uint32_t kTfhdBaseOffset = 0x01, kTfhdDescription = 0x02, kTfhdDuration = 0x08;
constexpr uint32_t kTrunDataOffset = 0x01, kTrunFirstFlags = 0x04, kTrunDuration = 0x100, kTrunSize = 0x200,
                   kTrunFlags = 0x400, kTrunComposition = 0x800;

constexpr uint32_t fourcc(const char (&name)[5]) { return uint32_t(read_big_endian(name, 4)); }
constexpr uint32_t kMoov = fourcc("moov"), kMoof = fourcc("moof"), kMdat = fourcc("mdat"), kMfra = fourcc("mfra");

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
        uint64_t length = read_big_endian(data + at, 4), header = 8;
        if (length == 1) {
            if (at + 16 > size) break;
            length = read_big_endian(data + at + 8, 8);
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
        uint64_t v = read_big_endian(p, size_t(bytes));
        p += bytes;
        left -= uint64_t(bytes);
        return v;
    }
    void skip(uint64_t bytes) {
        if (left < bytes) {
            bad = true;
            left = 0;
            return;
        }
        p += bytes;
        left -= bytes;
    }
};

// Tick counts add and multiply saturating: a sum past 64 bits is past
// any take's length at any timescale a header can state, and is refused
// as such at the end.
uint64_t add_ticks(uint64_t a, uint64_t b) {
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

uint64_t multiply_ticks(uint64_t a, uint64_t b) {
    uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// A header read into memory from file offset `at`: where in the file a
// field of one of its boxes is.
struct Origin {
    const unsigned char* data;
    uint64_t at;
    Mp4LengthField field(const Box& box, uint64_t offset, int bytes) const {
        if (box.size < offset + uint64_t(bytes)) return {};
        return {at + uint64_t(box.body - data) + offset, bytes};
    }
};

struct Track {
    uint64_t timescale = 0;
    uint64_t duration = 0;  // of the movie header's own samples
    uint64_t default_duration = 0;
    bool video = false;
    uint64_t end = 0;  // decode time after the last sample of the whole fragments
    Mp4LengthField tkhd_duration, mdhd_duration;
};

// A full box's duration field: after creation and modification times (and,
// for a track header, its id and a reserved word), 64-bit in version 1.
Mp4LengthField duration_field(const Origin& origin, const Box& box, bool track_header) {
    if (box.size < 1) return {};
    const bool wide = box.body[0] == 1;
    const uint64_t times = wide ? 16 : 8, between = track_header ? 8 : 4;
    return origin.field(box, 4 + times + between, wide ? 8 : 4);
}

void read_trak(const Origin& origin, const Box& trak, std::map<uint32_t, Track>& tracks) {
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
    t.video = hr.take(4) == read_big_endian(reinterpret_cast<const unsigned char*>("vide"), 4);
    if (mh.bad || hr.bad || t.timescale == 0) return;
    t.tkhd_duration = duration_field(origin, *tkhd, true);
    t.mdhd_duration = duration_field(origin, *mdhd, false);
    tracks[id] = t;
}

struct Movie {
    bool fragmented = false;
    uint64_t timescale = 0;
    Mp4LengthField mvhd_duration, mehd_duration;
};

Movie read_moov(const Origin& origin, const Box& moov, std::map<uint32_t, Track>& tracks) {
    Movie movie;
    auto parts = children(moov.body, moov.size);
    for (const Box& b : parts)
        if (b.type == "trak") read_trak(origin, b, tracks);
    if (const Box* mvhd = child(parts, "mvhd")) {
        Reader r{mvhd->body, mvhd->size};
        const uint64_t version = r.take(1);
        r.take(3);
        r.take(version == 1 ? 16 : 8);
        movie.timescale = r.take(4);
        if (r.bad) movie.timescale = 0;
        movie.mvhd_duration = duration_field(origin, *mvhd, false);
    }
    const Box* mvex = child(parts, "mvex");
    movie.fragmented = mvex != nullptr;
    if (!mvex) return movie;
    for (const Box& b : children(mvex->body, mvex->size)) {
        if (b.type == "mehd" && b.size >= 1) {
            movie.mehd_duration = origin.field(b, 4, b.body[0] == 1 ? 8 : 4);
            continue;
        }
        if (b.type != "trex") continue;
        Reader r{b.body, b.size};
        r.take(4);
        const auto id = uint32_t(r.take(4));
        r.take(4);
        const uint64_t duration = r.take(4);
        if (!r.bad && tracks.contains(id)) tracks[id].default_duration = duration;
    }
    return movie;
}

// The decode times a fragment's track runs end at, by track; applied only
// once the fragment's media data is whole.
using FragmentEnds = std::map<uint32_t, uint64_t>;

// None when the fragment's header lies about what it holds: a track run
// that counts more samples than it has bytes for. Such a fragment is no
// whole part of the file, nor is anything after it.
std::optional<FragmentEnds> read_moof(const Box& moof, const std::map<uint32_t, Track>& tracks) {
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
            if (r.bad) return std::nullopt;
            const uint64_t per_sample = 4 * uint64_t(std::popcount(tf & (kTrunDuration | kTrunSize | kTrunFlags |
                                                                         kTrunComposition)));
            if (per_sample == 0) {
                // Every sample takes the default duration: one product, not
                // a walk over samples that hold no bytes.
                at = add_ticks(at, multiply_ticks(count, default_duration));
                continue;
            }
            if (count > r.left / per_sample) return std::nullopt;
            for (uint64_t i = 0; i < count; ++i) {
                at = add_ticks(at, (tf & kTrunDuration) ? r.take(4) : default_duration);
                r.skip(per_sample - ((tf & kTrunDuration) ? 4 : 0));
            }
        }
        ends[id] = at;
    }
    return ends;
}

// The file as the walk reads it: through a window of read-ahead, every
// byte read counted against `kMostBytesRead`.
class Source {
public:
    Source(uint64_t size, const Mp4ReadAt& read_at, Mp4Walk& walk) : size_(size), read_at_(read_at), walk_(walk) {}

    // The `n` bytes at `at`, valid until the next call; none at the end of
    // the file (`ended` set) or with the walk's refusal.
    const unsigned char* bytes(uint64_t at, size_t n, bool& ended) {
        ended = false;
        if (at >= start_ && n <= have_ && at - start_ <= have_ - n) return window_.data() + (at - start_);
        if (at > size_ || n > size_ - at) {
            ended = true;
            return nullptr;
        }
        if (n > kReadAheadMost) return read_exactly(big_, at, n, ended);
        // Going on from the window: many boxes one after another.
        const bool onwards = have_ > 0 && at >= start_ && at - start_ <= have_;
        ahead_ = onwards ? std::min(ahead_ * 2, kReadAheadMost) : kReadAheadFirst;
        const size_t want = size_t(std::min<uint64_t>(std::max(n, ahead_), size_ - at));
        have_ = 0;
        const unsigned char* got = read_exactly(window_, at, want, ended, n);
        if (!got) return nullptr;
        start_ = at;
        return got;
    }

private:
    // Reads `want` bytes at `at` into `into`, at least `need` of them.
    const unsigned char* read_exactly(std::vector<unsigned char>& into, uint64_t at, size_t want, bool& ended,
                                      size_t need = 0) {
        if (need == 0) need = want;
        if (read_ + want > kMostBytesRead) {
            walk_.refusal = Mp4Refusal::TooMuchToRead;
            return nullptr;
        }
        read_ += want;
        into.resize(want);
        size_t done = 0;
        while (done < want) {
            const int64_t got = read_at_(at + done, into.data() + done, want - done);
            if (got < 0) {
                walk_.refusal = Mp4Refusal::ReadFailed;
                walk_.error = int(-got);
                return nullptr;
            }
            if (got == 0) break;
            done += size_t(got);
        }
        // The file ended early: it shrank since its size was taken.
        if (done < need) {
            ended = true;
            return nullptr;
        }
        if (&into == &window_) have_ = done;
        return into.data();
    }

    uint64_t size_;
    const Mp4ReadAt& read_at_;
    Mp4Walk& walk_;
    std::vector<unsigned char> window_, big_;
    uint64_t start_ = 0;
    size_t have_ = 0;
    size_t ahead_ = kReadAheadFirst;
    uint64_t read_ = 0;
};

// A header box read whole; none with the walk's refusal.
const unsigned char* read_box(Source& source, uint64_t at, uint64_t length, Mp4Walk& walk) {
    static constexpr unsigned char kNothing = 0;
    if (length > kHeaderBoxLimit) {
        walk.refusal = Mp4Refusal::HeaderTooLarge;
        return nullptr;
    }
    if (length == 0) return &kNothing;
    bool ended = false;
    const unsigned char* body = source.bytes(at, size_t(length), ended);
    if (ended) walk.refusal = Mp4Refusal::EndsInsideHeader;
    return body;
}

}  // namespace

Mp4Walk walk_mp4(uint64_t size, const Mp4ReadAt& read_at) {
    Mp4Walk walk;
    Mp4Extent& out = walk.extent;
    std::map<uint32_t, Track> tracks;
    Movie movie;
    bool have_movie = false, fragment_open = false, media_after_movie = false;
    FragmentEnds pending;
    Source source(size, read_at, walk);
    uint64_t at = 0, boxes = 0;
    while (at + 8 <= size) {
        if (++boxes > kMostBoxes) {
            walk.refusal = Mp4Refusal::TooManyBoxes;
            return walk;
        }
        bool ended = false;
        const unsigned char* head = source.bytes(at, 8, ended);
        if (ended) break;
        if (!head) return walk;
        uint64_t length = read_big_endian(head, 4);
        uint64_t header = 8;
        // As a number: the window may move for a wide size, and a box's
        // type is looked at once per box of files that hold millions.
        const auto type = uint32_t(read_big_endian(head + 4, 4));
        if (length == 1) {
            const unsigned char* wide = source.bytes(at + 8, 8, ended);
            if (ended) break;
            if (!wide) return walk;
            length = read_big_endian(wide, 8);
            header = 16;
        }
        // A box "to the end of the file" (size 0) was never closed.
        if (length < header || length > size - at) break;
        if (type == kMoov) {
            const unsigned char* body = read_box(source, at + header, length - header, walk);
            if (!body) return walk;
            movie = read_moov(Origin{body, at + header}, Box{"moov", body, length - header}, tracks);
            have_movie = true;
            out.whole_bytes = at + length;
        } else if (type == kMoof) {
            const unsigned char* body = read_box(source, at + header, length - header, walk);
            if (!body) return walk;
            auto ends = read_moof(Box{"moof", body, length - header}, tracks);
            if (!ends) break;
            pending = std::move(*ends);
            fragment_open = true;
        } else if (type == kMdat) {
            if (have_movie) {
                out.whole_bytes = at + length;
                for (const auto& [id, end] : pending)
                    if (auto t = tracks.find(id); t != tracks.end()) t->second.end = std::max(t->second.end, end);
                media_after_movie = true;
            }
            pending.clear();
            fragment_open = false;
        } else if (!fragment_open) {
            out.whole_bytes = at + length;
            if (type == kMfra && have_movie && movie.fragmented) out.finished = true;
        }
        at += length;
    }
    if (!have_movie) {
        walk.refusal = Mp4Refusal::NoMovieHeader;
        return walk;
    }

    out.fragmented = movie.fragmented;
    out.movie_timescale = movie.timescale;
    out.mvhd_duration = movie.mvhd_duration;
    out.mehd_duration = movie.mehd_duration;
    using Wide = unsigned __int128;
    constexpr Wide kLongest = Wide(kMaxTakeSecs) * 1'000'000;
    int64_t end_us = -1;
    for (const auto& [id, t] : tracks) {
        // A file without fragments lists its samples in the movie header.
        const uint64_t ticks = movie.fragmented ? t.end : t.duration;
        // In 128 bits: 64-bit ticks times a million cannot overflow there.
        const Wide us = Wide(ticks) * 1'000'000 / t.timescale;
        if (us > kLongest) {
            walk.refusal = Mp4Refusal::LongerThanATake;
            return walk;
        }
        out.tracks.push_back({id, t.timescale, t.video, ticks, t.tkhd_duration, t.mdhd_duration});
        if (t.video && ticks > 0) end_us = std::max(end_us, int64_t(us));
    }
    if (end_us > 0) out.video_end_us = end_us;
    if (!movie.fragmented && media_after_movie && out.video_end_us) out.finished = true;
    return walk;
}

}  // namespace virodada::media
