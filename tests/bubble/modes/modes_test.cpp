/*
 * Covers how a camera mode is chosen and described: device formats and rate ranges become
 * candidates, candidates are ranked against a target size, the chosen rate becomes a frame
 * duration, and the durations read back become a mode and a settings note. Throughout, a rate of 0
 * stands for an unknown rate.
 */
#include "bubble/modes/modes.hpp"

#include <gtest/gtest.h>

namespace {

using namespace virodada::bubble::modes;

// The shortest duration belongs to the highest rate, so the ends swap: rates(15, 30) gives
// 1000/30000 as the minimum duration and 1000/15000 as the maximum.
RateRange rates(double lo, double hi) {
    // Durations of 1/rate, as a device lists them.
    return {lo, hi, Duration{1000, int32_t(std::lround(hi * 1000))}, Duration{1000, int32_t(std::lround(lo * 1000))}};
}

TEST(Modes, FourCharacterCodesAndTheirFormats) {
    EXPECT_EQ(fourcc_label(0x32767579), "2vuy");
    // Bytes that do not make a readable label fall back to eight hex digits, padded with zeros.
    EXPECT_EQ(fourcc_label(32), "0x00000020");
    EXPECT_EQ(fourcc_label(0x4d4a2047), "0x4d4a2047") << "a space byte";
    EXPECT_EQ(subtype_format(0x4d4a5047), ModeFormat::Mjpg);  // "MJPG"
    EXPECT_EQ(subtype_format(0x32767579), ModeFormat::Yuyv);
    EXPECT_EQ(subtype_format(0x42475241), ModeFormat::Bgra);   // "BGRA"
    EXPECT_EQ(subtype_format(0x4e563132), ModeFormat::Other);  // "NV12"
    EXPECT_EQ(subtype_format(7), ModeFormat::Other);
    EXPECT_EQ(fps_fact(30.0f), nlohmann::json(30.0f));
    EXPECT_EQ(fps_fact(0.0f), nlohmann::json("unknown"));
}

TEST(Modes, CandidateRateIsThirtyClampedIntoTheClosestRange) {
    EXPECT_EQ(candidate_mode(640, 480, 0x4d4a5047, {rates(15, 15)})->fps, 15.0f);
    // Thirty is clamped into each range and the result nearest to 30 wins: 5 to 15 offers 15, 1 to
    // 60 offers 30.
    EXPECT_EQ(candidate_mode(640, 480, 0x4d4a5047, {rates(5, 15), rates(1, 60)})->fps, 30.0f);
    EXPECT_EQ(candidate_mode(640, 480, 0x4d4a5047, {rates(0, 0)})->fps, 0.0f);
    EXPECT_FALSE(candidate_mode(0, 480, 0x4d4a5047, {rates(30, 30)}));
}

TEST(Modes, RankingPrefersBigEnoughThenRateThenSmallestThenFormatThenOrder) {
    CameraMode hd{1280, 720, 30, ModeFormat::Mjpg}, fhd{1920, 1080, 30, ModeFormat::Mjpg},
        vga{640, 480, 30, ModeFormat::Mjpg}, hd15{1280, 720, 15, ModeFormat::Mjpg}, none{320, 240, 0, ModeFormat::Mjpg};
    // 1280x720 and 1920x1080 both reach the target at the same rate, so the smaller leads; 640x480
    // falls short and goes last.
    EXPECT_EQ(rank_modes({fhd, vga, hd}, 720), (std::vector<CameraMode>{hd, fhd, vga}));
    EXPECT_EQ(rank_modes({vga, hd15}, 720), (std::vector<CameraMode>{hd15, vga})) << "size class before rate";
    EXPECT_EQ(rank_modes({none, vga}, 0), (std::vector<CameraMode>{vga, none})) << "an unknown rate goes last";
    CameraMode yuyv{1280, 720, 30, ModeFormat::Yuyv};
    EXPECT_EQ(rank_modes({yuyv, hd}, 720), (std::vector<CameraMode>{hd, yuyv}));
    // Both have 480000 pixels and agree in rate and format, which leaves the input order to
    // decide.
    CameraMode a{800, 600, 30, ModeFormat::Other}, b{600, 800, 30, ModeFormat::Other};
    EXPECT_EQ(rank_modes({a, b}, 0), (std::vector<CameraMode>{a, b})) << "ties keep the device's order";
    EXPECT_EQ(rank_modes({vga, CameraMode{320, 240, 30, ModeFormat::Mjpg}}, 1000).front().width, 640u)
        << "below the target the larger wins";
}

TEST(Modes, FrameDurationFollowsTheMatchedRange) {
    RateRange exact{29.97, 29.97, Duration{1001, 30000}, Duration{1001, 30000}};
    EXPECT_EQ(frame_duration({exact}, 29.97), (Duration{1001, 30000}));
    // 30 lies inside the range and not at an end, so the duration is built from the rate; at an
    // end, as in the next case, the device's own fraction is returned.
    EXPECT_EQ(frame_duration({rates(1, 60)}, 30.0), (Duration{1, 30}));
    EXPECT_EQ(frame_duration({rates(15, 15), rates(30, 30)}, 30.0), (Duration{1000, 30000}));
    RateRange invalid = rates(30, 30);
    invalid.min_duration.valid = false;
    EXPECT_FALSE(frame_duration({invalid}, 30.0));
    EXPECT_EQ(frame_duration({rates(5, 15)}, 30.0), (Duration{1000, 15000})) << "the one range, nearest end";
}

TEST(Modes, ReadbackAndTheSettingsNote) {
    auto fixed = readback_mode(1280, 720, 0x4d4a5047, Duration{1, 30}, Duration{1, 30});
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->fps, 30.0f);
    // Differing minimum and maximum durations mean the rate is not fixed, so it reads back as
    // unknown.
    auto variable = readback_mode(1280, 720, 0x4d4a5047, Duration{1, 30}, Duration{1, 15});
    EXPECT_EQ(variable->fps, 0.0f);
    EXPECT_FALSE(readback_mode(0, 720, 0, Duration{1, 30}, Duration{1, 30}));

    EXPECT_EQ(camera_row_note(CameraMode{1280, 720, 30, ModeFormat::Mjpg}, std::string(), 0), "1280x720 MJPG 30 fps");
    EXPECT_EQ(camera_row_note(CameraMode{1920, 1080, 29.97f, ModeFormat::Yuyv}, std::nullopt, 1080),
              "1920x1080 YUYV 29.97 fps");
    EXPECT_EQ(camera_row_note(variable, std::nullopt, 0), "1280x720 MJPG unknown fps");
    // 480 is less than the target of 648, which adds the suffix; a target of 0 adds none.
    EXPECT_EQ(camera_row_note(CameraMode{640, 480, 30, ModeFormat::Mjpg}, std::nullopt, 648),
              "640x480 MJPG 30 fps (below target)");
    EXPECT_EQ(camera_row_note(std::nullopt, std::string("Permission denied"), 648), "Permission denied");
    EXPECT_FALSE(camera_row_note(std::nullopt, std::nullopt, 648));
}

}  // namespace
