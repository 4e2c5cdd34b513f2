// The extent reader on files made to lie: every count a header gives is
// held against the bytes it has, and a length no take can have is refused,
// each in a moment of processor time whatever the header claims.

#include "native/core/mp4_extent.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/sys/child.hpp"
#include "base/sys/sys.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace vd_test {
namespace {

namespace media = virodada::media;

std::string be(uint64_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += char((v >> (8 * i)) & 0xff);
    return out;
}

std::string box(std::string_view type, const std::string& body) {
    return be(8 + body.size(), 4) + std::string(type) + body;
}

std::string full(std::string_view type, int version, uint32_t flags, const std::string& body) {
    return box(type, be(uint64_t(version), 1) + be(flags, 3) + body);
}

constexpr uint32_t kVideoTimescale = 90000;
constexpr uint32_t kFrame = 3000;  // a picture at 30 a second

// A movie header with one video track; `fragmented` adds the movie extends
// box with the track's default sample duration. `movie_duration` and
// `media_duration` are what the headers claim (version 1, 64-bit).
std::string movie(bool fragmented, uint64_t movie_duration = 0, uint64_t media_duration = 0,
                  std::optional<uint64_t> mehd = std::nullopt) {
    const std::string mvhd = full("mvhd", 1, 0, be(0, 8) + be(0, 8) + be(1000, 4) + be(movie_duration, 8) +
                                                    std::string(80, '\0'));
    const std::string tkhd = full("tkhd", 1, 3, be(0, 8) + be(0, 8) + be(1, 4) + be(0, 4) + be(0, 8) +
                                                    std::string(60, '\0'));
    const std::string mdhd =
        full("mdhd", 1, 0, be(0, 8) + be(0, 8) + be(kVideoTimescale, 4) + be(media_duration, 8) + be(0, 4));
    const std::string hdlr = full("hdlr", 0, 0, be(0, 4) + "vide" + std::string(12, '\0') + std::string(1, '\0'));
    std::string moov = mvhd + box("trak", tkhd + box("mdia", mdhd + hdlr));
    if (fragmented) {
        std::string mvex;
        if (mehd) mvex += full("mehd", 1, 0, be(*mehd, 8));
        mvex += full("trex", 0, 0, be(1, 4) + be(1, 4) + be(kFrame, 4) + be(0, 4) + be(0, 4));
        moov += box("mvex", mvex);
    }
    return box("ftyp", "isom" + be(512, 4) + "isomiso6") + box("moov", moov);
}

// A movie fragment of track 1 from decode time `base`, with one track run
// of `count` samples; `per_sample` durations are written when given, and
// `run_flags` says which per-sample fields the run claims to hold;
// `default_duration` overrides the track's own.
std::string fragment(uint64_t base, uint32_t count, uint32_t run_flags, const std::vector<uint32_t>& per_sample = {},
                     std::optional<uint32_t> default_duration = std::nullopt) {
    std::string run = be(count, 4);
    for (uint32_t d : per_sample) run += be(d, 4);
    const std::string tfhd = default_duration ? full("tfhd", 0, 0x020008, be(1, 4) + be(*default_duration, 4))
                                              : full("tfhd", 0, 0x020000, be(1, 4));
    const std::string traf = tfhd + full("tfdt", 1, 0, be(base, 8)) +
                             full("trun", 0, run_flags, run);
    return box("moof", full("mfhd", 0, 0, be(1, 4)) + box("traf", traf)) + box("mdat", std::string(64, 'x'));
}

std::string mfra() { return box("mfra", full("mfro", 0, 0, be(16, 4))); }

// Two seconds of pictures, as the writer's fragments list them: every
// sample of the default duration, or each with its own.
std::string two_seconds(uint64_t base = 0) { return fragment(base, 60, 0); }

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

TEST(Mp4Extent, HostileHeadersAreReadInAMomentWithTheRightAnswer) {
    constexpr uint64_t kHuge = 0xffffffffull;
    constexpr uint32_t kDurations = 0x100, kDurationsAndSizes = 0x300;
    const uint64_t two_s = 2'000'000, four_s = 4'000'000;
    struct Case {
        const char* name;
        std::string file;
        std::optional<int64_t> end_us;  // none: no video in the whole part
        bool refused = false;           // as longer than any take
        bool finished = false;
        bool whole_to_the_end = true;   // the whole part is the whole file
    } cases[] = {
        {"two fragments, finished", movie(true) + two_seconds() + two_seconds(60 * kFrame) + mfra(), four_s, false,
         true},
        {"samples of their own durations", movie(true) + fragment(0, 3, kDurations, {kFrame, kFrame, 2 * kFrame}),
         int64_t(4 * kFrame) * 1'000'000 / kVideoTimescale},
        // Four thousand million samples that hold no bytes: one product,
        // a length of four and a half years.
        {"billions of samples without fields", movie(true) + fragment(0, uint32_t(kHuge), 0), std::nullopt, true},
        {"billions of samples of no duration", movie(true) + fragment(0, uint32_t(kHuge), 0, {}, 0),
         std::nullopt},
        // Counts the run has no bytes for: the fragment is no whole part,
        // nor anything after it.
        {"billions of samples with durations", movie(true) + two_seconds() + fragment(0, uint32_t(kHuge), kDurations),
         two_s, false, false, false},
        {"more samples than the run holds",
         movie(true) + two_seconds() + fragment(60 * kFrame, 4, kDurationsAndSizes, {kFrame, 10, kFrame, 10, kFrame}) +
             two_seconds(60 * kFrame),
         two_s, false, false, false},
        {"a run cut inside its count",
         movie(true) + two_seconds() +
             box("moof", box("traf", full("tfhd", 0, 0x020000, be(1, 4)) + box("trun", be(0, 2)))),
         two_s, false, false, false},
        // Decode times past 64 bits, and past a year.
        {"a decode time that overflows", movie(true) + fragment(~0ull - 10, 60, 0), std::nullopt, true},
        {"a decode time past a year",
         movie(true) + fragment((media::kMaxTakeSecs + 1) * kVideoTimescale, 1, 0), std::nullopt, true},
        {"a run whose durations overflow",
         movie(true) + fragment(~0ull - 3 * kFrame, 4, kDurations, {kFrame, kFrame, kFrame, ~0u}),
         std::nullopt, true},
        // The movie header's own claims do not make a fragmented file's length.
        {"movie and extends headers that lie", movie(true, ~0ull, ~0ull, ~0ull) + two_seconds() + mfra(), two_s, false,
         true},
        // A file without fragments is as long as its media header says,
        // which may not claim more than a take.
        {"a flat file of two seconds", movie(false, 2000, 2 * kVideoTimescale) + box("mdat", "x"), two_s, false, true},
        {"a flat file that claims an age", movie(false, ~0ull, ~0ull) + box("mdat", "x"), std::nullopt, true},
        {"empty movie and fragment headers", box("moov", "") + box("moof", "") + box("mdat", ""), std::nullopt},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "video.mp4";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.file;
        const double before = thread_cpu_seconds();
        auto extent = media::read_extent(file);
        // The old walk took a quarter of a minute over the billions.
        EXPECT_LT(thread_cpu_seconds() - before, 1.0);
        if (c.refused) {
            ASSERT_FALSE(extent);
            EXPECT_EQ(extent.error().kind(), media::kLongerThanATake);
            continue;
        }
        ASSERT_TRUE(extent) << extent.error().to_string();
        EXPECT_EQ(extent->video_end_us, c.end_us);
        EXPECT_EQ(extent->finished, c.finished);
        if (c.whole_to_the_end) {
            EXPECT_EQ(extent->whole_bytes, c.file.size());
        } else {
            EXPECT_LT(extent->whole_bytes, c.file.size());
        }
    }
}


// A file the walk reads through `fill`, counting its reads.
struct CountedFile {
    uint64_t size = 0;
    std::function<void(uint64_t at, unsigned char* out, size_t n)> fill;
    uint64_t reads = 0, bytes_read = 0;
    media::Mp4Walk walk() {
        return media::walk_mp4(size, [&](uint64_t at, unsigned char* out, size_t n) -> int64_t {
            EXPECT_TRUE(at <= size && n <= size - at) << "a read past the end at " << at;
            ++reads;
            bytes_read += n;
            fill(at, out, n);
            return int64_t(n);
        });
    }
};

// Parts of a file laid end to end: `head`, `count` times `unit`, `tail`;
// a unit longer than its bytes is filled with zeros.
CountedFile laid_out(const std::string& head, const std::string& unit, uint64_t unit_size, uint64_t count,
                     const std::string& tail = "") {
    CountedFile f;
    f.size = head.size() + unit_size * count + tail.size();
    // Units without zeros after them, repeated to a megabyte, copied a run at a time.
    std::string units = unit;
    if (unit.size() == unit_size)
        while (units.size() < (1u << 20)) units += unit;
    f.fill = [=](uint64_t at, unsigned char* out, size_t n) {
        while (n > 0) {
            std::string_view from;
            uint64_t offset = 0, zeros = 0;
            if (at < head.size()) {
                from = head, offset = at;
            } else if (at - head.size() < unit_size * count) {
                offset = (at - head.size()) % unit_size;
                if (offset < unit.size()) {
                    // Whole units at once, as far as the file and the run of units go.
                    from = units;
                    const uint64_t left = unit_size * count - (at - head.size());
                    if (units.size() - offset > left) from = from.substr(0, size_t(offset + left));
                } else {
                    zeros = unit_size - offset;
                }
            } else {
                from = tail, offset = at - head.size() - unit_size * count;
            }
            const size_t k = size_t(std::min<uint64_t>(n, zeros ? zeros : from.size() - offset));
            if (zeros) {
                std::memset(out, 0, k);
            } else {
                std::memcpy(out, from.data() + offset, k);
            }
            out += k, at += k, n -= k;
        }
    };
    return f;
}

// Hundreds of megabytes of empty boxes after a movie header, more than any
// take holds: read in large blocks, not a read per box, and given up on at
// the bound with the walk's own refusal.
TEST(Mp4Extent, CountlessSmallBoxesAreReadInLargeBlocksAndGivenUpOnAtTheBound) {
    const std::string empty = box("free", "");
    auto file = laid_out(movie(true), empty, empty.size(), media::kMostBoxes + 1000);
    const media::Mp4Walk walk = file.walk();
    EXPECT_EQ(walk.refusal, media::Mp4Refusal::TooManyBoxes);
    // A read a box was 31.5 million reads; the blocks grow to a megabyte.
    EXPECT_LT(file.reads, 1000u);
    EXPECT_LT(file.bytes_read, file.size + (1 << 20));
}

// A take of hours, a fragment every 2 s with a sample table of 60
// pictures a second, each sample with its duration, size, flags and
// composition offset: whole, as long as it plays, and within the bounds,
// which hold for a take as long as the longest by what each fragment cost.
TEST(Mp4Extent, ATakeOfHoursIsWholeAndItsFragmentsFitTheBoundsOfAYear) {
    constexpr uint32_t kPerSecond = 60, kFragments = 3 * 3600 / 2;  // three hours
    constexpr uint32_t kAllFields = 0x100 | 0x200 | 0x400 | 0x800;
    std::vector<uint32_t> fields;
    for (uint32_t i = 0; i < 2 * kPerSecond; ++i) {
        for (uint32_t v : {kVideoTimescale / kPerSecond, 20000u, 0x01010000u, 0u}) fields.push_back(v);
    }
    // Each fragment without a decode time of its own, which then follows
    // on from the one before, so that every fragment has the same bytes.
    std::string run = be(2 * kPerSecond, 4);
    for (uint32_t v : fields) run += be(v, 4);
    const std::string moof = box("moof", full("mfhd", 0, 0, be(1, 4)) +
                                             box("traf", full("tfhd", 0, 0x020000, be(1, 4)) +
                                                             full("trun", 0, kAllFields, run)));
    // The media data is never read but where the read-ahead passes into it.
    const uint64_t media_bytes = 1 << 20;
    const std::string unit = moof + be(8 + media_bytes, 4) + "mdat";
    auto file = laid_out(movie(true), unit, moof.size() + 8 + media_bytes, kFragments, mfra());
    const media::Mp4Walk walk = file.walk();
    ASSERT_EQ(walk.refusal, media::Mp4Refusal::None);
    EXPECT_EQ(walk.extent.video_end_us, int64_t(kFragments) * 2'000'000);
    EXPECT_TRUE(walk.extent.finished);
    EXPECT_EQ(walk.extent.whole_bytes, file.size);
    EXPECT_LE(file.bytes_read / kFragments, media::kMostBytesReadPerFragment);
    static_assert(media::kMostBoxes >= media::kMaxTakeSecs / media::kShortestFragmentSecs * 2,
                  "a fragment header and its media data every 2 s of a year");
}

// What the walk reads of a real take: ffmpeg's muxer with the writer's
// options (fragments of 2 s), pictures at 60 a second and sound, costs
// well under the bound's share of each fragment.
TEST(Mp4Extent, TheWritersFragmentsCostLessThanTheBoundAllowsEach) {
    TempDir dir;
    const fs::path video = dir / "take.mp4";
    auto made = virodada::sys::run_to_completion(
        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=60", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=48000", "-t", "10", "-c:v", "libx264", "-c:a", "aac", "-movflags",
         "empty_moov+default_base_moof", "-frag_duration", "2000000", video.string()},
        {.err = virodada::sys::Stdio::as_stdout()});
    ASSERT_TRUE(made && made->status.success()) << (made ? made->out : made.error().to_string());
    const std::string bytes = read_file(video);
    auto file = laid_out(bytes, "", 1, 0);
    // The header's own reads are the movie header's, not a fragment's.
    const media::Mp4Walk walk = file.walk();
    ASSERT_EQ(walk.refusal, media::Mp4Refusal::None);
    ASSERT_TRUE(walk.extent.video_end_us);
    EXPECT_NEAR(double(*walk.extent.video_end_us) / 1e6, 10.0, 0.1);
    size_t fragments = 0;
    for (size_t at = bytes.find("moof"); at != std::string::npos; at = bytes.find("moof", at + 4)) ++fragments;
    ASSERT_GE(fragments, 4u);
    EXPECT_LE(file.bytes_read / fragments, media::kMostBytesReadPerFragment / 4);
}

// The cache walks a file once, and again only when its size, times or
// inode say it may hold something else; a file changed within the file
// clock's slack is walked each time until it has been still that long.
TEST(Mp4Extent, TheCacheWalksAFileAgainOnlyWhenItMayHaveChanged) {
    TempDir dir;
    const fs::path video = dir / "video.mp4";
    const std::string two = movie(true) + two_seconds() + mfra();
    std::ofstream(video, std::ios::binary) << two;
    media::ExtentCache cache;
    auto read = [&] {
        auto extent = cache.read(video);
        EXPECT_TRUE(extent) << extent.error().to_string();
        return extent ? extent->video_end_us : std::nullopt;
    };
    EXPECT_EQ(read(), 2'000'000);
    EXPECT_EQ(read(), 2'000'000);
    EXPECT_EQ(cache.walks(), 2u) << "a file changed a moment ago is not kept";
    auto still_long_enough = [&] {
        auto st = virodada::sys::lstat(video);
        const auto changed = std::chrono::seconds(st->st_ctim.tv_sec) + std::chrono::nanoseconds(st->st_ctim.tv_nsec);
        return std::chrono::system_clock::now().time_since_epoch() - changed > virodada::sys::kFileClockSlack;
    };
    ASSERT_TRUE(wait_until(still_long_enough, std::chrono::seconds(10)));
    EXPECT_EQ(read(), 2'000'000);
    EXPECT_EQ(read(), 2'000'000);
    EXPECT_EQ(cache.walks(), 3u) << "a still file is walked once";

    struct Change {
        const char* what;
        std::function<void()> make;
        int64_t end_us;
    } changes[] = {
        {"grown", [&] { std::ofstream(video, std::ios::binary | std::ios::app) << two_seconds(60 * kFrame); },
         4'000'000},
        {"rewritten in place at the same size",
         [&] {
             // A byte of the last media data.
             std::string same = read_file(video);
             same.back() = 'y';
             std::ofstream(video, std::ios::binary | std::ios::in | std::ios::out) << same;
         },
         4'000'000},
        {"replaced by another file",
         [&] {
             std::ofstream(dir / "other.mp4", std::ios::binary) << movie(true) + two_seconds();
             fs::rename(dir / "other.mp4", video);
         },
         2'000'000},
    };
    uint64_t walks = cache.walks();
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        c.make();
        EXPECT_EQ(read(), c.end_us);
        EXPECT_EQ(cache.walks(), ++walks);
    }
}

}  // namespace
}  // namespace vd_test
