// The timeline assembler: blocks placed by their times, silence in real
// gaps, jitter absorbed, overlaps trimmed, the header patched at the end.

#include "transcript/decode/wav.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace virodada::transcript::wav {
namespace {

using decode::PcmBlock;
using vd_test::TempDir;

// At 16 kHz, 1,600 samples last 100 ms. Tests give a later block another `value` to see which
// block a sample came from.
PcmBlock block(int64_t start_us, size_t n, int16_t value = 1000) { return {std::vector<int16_t>(n, value), start_us}; }

// Reads the samples after the 44-byte header. The file must hold at least that header, because the
// subtraction is unsigned.
std::vector<int16_t> samples_of(const fs::path& p) {
    std::string bytes = vd_test::read_file(p);
    std::vector<int16_t> out((bytes.size() - 44) / 2);
    std::memcpy(out.data(), bytes.data() + 44, out.size() * 2);
    return out;
}

uint32_t u32_at(const std::string& bytes, size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

TEST(TimelineAssembler, PlacesBlocksOnTheTimeline) {
    struct Case {
        const char* name;
        std::vector<PcmBlock> blocks;
        size_t samples;  // total
        uint32_t gaps, overlaps;
        std::vector<std::pair<size_t, int16_t>> probes;  // sample index, value
    };
    // Expected counts follow from 16 samples a millisecond. A start at 1.5 s puts 24,000 zeros
    // first, which are not counted as a gap. After 1,600 samples, a block at 120,000 us is exactly
    // 320 samples late and is simply appended, while one at 120,063 us is 321 late and gets
    // silence. A block at 99,375 us starts at sample 1,590, so its first 10 samples are dropped.
    const Case cases[] = {
        {"late start", {block(1'500'000, 100)}, 24'100, 0, 0, {{23'999, 0}, {24'000, 1000}}},
        {"20 ms of jitter", {block(0, 1600), block(120'000, 10, 2)}, 1610, 0, 0, {{1600, 2}}},
        {"a real gap", {block(0, 1600), block(120'063, 10, 2)}, 1600 + 321 + 10, 1, 0, {{1600, 0}, {1921, 2}}},
        {"overlap", {block(0, 1600), block(99'375, 20, 2)}, 1610, 0, 1, {{1599, 1000}, {1600, 2}}},
        {"wholly before", {block(0, 1600), block(0, 20, 2)}, 1600, 0, 1, {{0, 1000}}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        auto a = TimelineAssembler::create(dir / "a.wav");
        ASSERT_TRUE(a) << c.name;
        for (const PcmBlock& b : c.blocks) ASSERT_TRUE(a->push(b)) << c.name;
        // The file is read only after finish(), which puts the final sizes in the header.
        ASSERT_TRUE(a->finish()) << c.name;
        EXPECT_EQ(a->gaps_filled(), c.gaps) << c.name;
        EXPECT_EQ(a->overlaps_trimmed(), c.overlaps) << c.name;
        auto s = samples_of(dir / "a.wav");
        ASSERT_EQ(s.size(), c.samples) << c.name;
        for (auto [at, value] : c.probes) EXPECT_EQ(s[at], value) << c.name << " at " << at;
    }
}

// Small gaps that are real (audio lost, not late timestamps) must not pile
// up: the file stays within the jitter bound of the recording's clock.
TEST(TimelineAssembler, SmallGapsDoNotDrift) {
    TempDir dir;
    auto a = TimelineAssembler::create(dir / "a.wav");
    ASSERT_TRUE(a);
    // 600 blocks of 100 ms, each followed by 10 ms of missing audio: a minute.
    int64_t t = 0;
    // Each pause is under the 20 ms bound, so it is the lag summed over blocks that must set off
    // the filling: unfilled, the fourth block would already start 30 ms early. With no filling at
    // all the file would end 5.99 s short.
    for (int i = 0; i < 600; ++i, t += 110'000) ASSERT_TRUE(a->push(block(t, 1600)));
    auto duration = a->finish();
    ASSERT_TRUE(duration);
    // `t` has also stepped over the pause after the last block, which no sound follows.
    const int64_t clock_end = t - 10'000;
    EXPECT_LE(std::abs(*duration - clock_end), 20'000) << *duration << " vs " << clock_end;
    EXPECT_GT(a->gaps_filled(), 0u);
}

TEST(TimelineAssembler, HeaderLimitAndPlaceholders) {
    TempDir dir;
    auto a = TimelineAssembler::create(dir / "a.wav");
    ASSERT_TRUE(a && a->push(block(0, 160'000)));
    auto duration = a->finish();
    ASSERT_TRUE(duration);
    EXPECT_EQ(*duration, 10'000'000);
    const std::string bytes = vd_test::read_file(dir / "a.wav");
    // header() takes the data size in bytes: 160,000 samples of two bytes are 320,000. The field
    // at 4 is that plus 36, the field at 40 the data size alone.
    EXPECT_EQ(bytes.substr(0, 44), header(320'000));
    EXPECT_EQ(u32_at(bytes, 4), 320'036u);
    EXPECT_EQ(u32_at(bytes, 40), 320'000u);
    EXPECT_EQ(u32_at(header(0), 4), 36u);

    EXPECT_EQ(longer_than_limit(kLimitSamples).message(), "recording is longer than the 8 hour transcript limit");
    auto small = TimelineAssembler::create(dir / "b.wav");
    small->set_limit(1000);
    // A block that exactly reaches the limit is accepted. 62,500 us is sample 1,000, so one sample
    // more is refused, and so is a later block.
    EXPECT_TRUE(small->push(block(0, 1000)));
    EXPECT_FALSE(small->push(block(62'500, 1)));
    EXPECT_FALSE(small->push(block(62'500 + 62'500, 1)));
}

}  // namespace
}  // namespace virodada::transcript::wav
