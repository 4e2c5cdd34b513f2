// The extent reader on files made to lie: every count a header gives is
// held against the bytes it has, and a length no take can have is refused,
// each in a moment of processor time whatever the header claims.

#include "native/core/mp4_extent.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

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

}  // namespace
}  // namespace vd_test
