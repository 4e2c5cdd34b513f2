/*
 * Checks how the publisher takes apart encoder output: splitting an H.264 byte stream into units,
 * reading picture sizes from an SPS, building the decoder configuration record, and reading the
 * AAC AudioSpecificConfig. Inputs are small byte strings, some built by the helpers make_sps and
 * annexb. Parameter sets found in a stream feed the configuration, while the picture data is
 * rewritten with length prefixes. Errors are compared by text or kind, so bad input must be
 * refused for the right reason.
 */
#include <gtest/gtest.h>

#include "libs/virodada-publisher/aac.hpp"
#include "libs/virodada-publisher/avc.hpp"
#include "sps_writer.hpp"

namespace virodada_publisher {
namespace {

using namespace vd_pub_test;

TEST(Avc, SplitsStartCodesAndDropsTrailingZeros) {
    Bytes sps{0x67, 1, 2, 3}, pps{0x68, 4}, idr{0x65, 9, 9};
    Bytes in{0, 0, 0, 1};
    in.insert(in.end(), sps.begin(), sps.end());
    in.insert(in.end(), {0, 0, 0, 0, 1});  // trailing zeros, then a 4-byte code
    in.insert(in.end(), pps.begin(), pps.end());
    in.insert(in.end(), {0, 0, 1});
    in.insert(in.end(), idr.begin(), idr.end());
    auto units = avc::split_annexb(in);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), sps);
    EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), pps);
    EXPECT_EQ(Bytes(units[2].begin(), units[2].end()), idr);

    auto avcc = avc::annexb_to_avcc(in);
    // The parameter sets are moved out of the payload, which keeps just the IDR unit behind its
    // 4-byte big-endian length, here 3.
    EXPECT_EQ(avcc.payload, (Bytes{0, 0, 0, 3, 0x65, 9, 9}));
    EXPECT_EQ(avcc.parameter_sets.size(), 2u);
    EXPECT_TRUE(avcc.has_idr);

    // Already length-prefixed data has no start codes, hence no units.
    Bytes prefixed{0, 0, 0, 3, 0x65, 9, 9};
    EXPECT_TRUE(avc::split_annexb(prefixed).empty());
    EXPECT_EQ(avc::AvcConfig::from_annexb(Bytes{0, 0, 0, 3, 0x41, 9, 9}).error().kind, avc::AvcError::Kind::NoSps);
    EXPECT_TRUE(avc::split_annexb(Bytes{0, 0}).empty());
}

// Sizes are given in blocks of 16 pixels and the crop in steps of 2 rows: 68 * 16 = 1088, less 4 *
// 2, gives 1080. In the last case 200 rows are cropped from 32, and the height must stop at 0
// instead of wrapping.
TEST(Avc, SpsSizes) {
    struct Case {
        uint8_t profile;
        uint32_t w_mbs, h_units, crop;
        bool scaling;
        uint32_t width, height;
    } cases[] = {
        {100, 120, 68, 4, false, 1920, 1080},
        {66, 20, 15, 0, false, 320, 240},
        {100, 80, 45, 0, true, 1280, 720},
        {77, 2, 2, 100, false, 32, 0},  // a crop beyond the picture gives 0
    };
    for (const auto& c : cases) {
        auto info = avc::parse_sps(make_sps(c.profile, c.w_mbs, c.h_units, c.crop, c.scaling));
        ASSERT_TRUE(info) << info.error();
        EXPECT_EQ(info->width, c.width);
        EXPECT_EQ(info->height, c.height);
        EXPECT_EQ(info->profile_idc, c.profile);
    }
    EXPECT_EQ(avc::parse_sps(Bytes{0x68, 1, 2, 3}).error(), "not an SPS");
    EXPECT_EQ(avc::parse_sps(Bytes{0x67, 100, 0, 40}).error(), "truncated");
    auto sps = make_sps(100, 120, 68, 4);
    sps.resize(6);
    EXPECT_EQ(avc::parse_sps(sps).error(), "truncated");
    // The four zero bytes put 32 zero bits before the first 1 bit, too many for a 32-bit value.
    // The closing 0x80 supplies that 1 bit, so the input is not merely truncated.
    EXPECT_EQ(avc::parse_sps(Bytes{0x67, 66, 0, 30, 0, 0, 0, 0, 0x80}).error(), "exp-Golomb code too long");
}

TEST(Avc, ConfigRecordKeepsEveryParameterSet) {
    Bytes sps1 = make_sps(100, 120, 68, 4), sps2 = make_sps(100, 20, 15, 0), pps{0x68, 0xce, 0x3c, 0x80};
    auto c = avc::AvcConfig::from_annexb(annexb({sps1, sps2, pps}));
    ASSERT_TRUE(c);
    // The size comes from the first SPS, not from the 320x240 one after it, though the record
    // carries both.
    EXPECT_EQ(c->info.width, 1920u);
    EXPECT_EQ(c->info.height, 1080u);
    Bytes rec = c->record();
    // The low bits of 0xe2 hold the number of SPS units, 2, and those of 0xff the size of the
    // length prefix less one, 3.
    Bytes expect{1, 100, 0, 40, 0xff, 0xe2};
    // Every parameter set is stored behind a 16-bit big-endian length.
    auto put = [&](const Bytes& u) {
        expect.push_back(static_cast<uint8_t>(u.size() >> 8));
        expect.push_back(static_cast<uint8_t>(u.size()));
        expect.insert(expect.end(), u.begin(), u.end());
    };
    put(sps1);
    put(sps2);
    expect.push_back(1);
    put(pps);
    expect.insert(expect.end(), {0xfd, 0xf8, 0xf8, 0});
    EXPECT_EQ(rec, expect);
    EXPECT_EQ(avc::AvcConfig::from_annexb(annexb({sps1})).error().text(), "video config has no PPS");
    EXPECT_EQ(avc::AvcConfig::from_annexb(annexb({pps})).error().text(), "video config has no SPS");
    // The two-byte unit counts as an SPS being present, so the error is about reading it, not
    // about a missing one.
    EXPECT_EQ(avc::AvcConfig::from_annexb(annexb({Bytes{0x67, 1}, pps})).error().text(), "unreadable SPS: not an SPS");
}

// The fields are packed as 5 bits of object type, 4 of rate index and 4 of channels: 0x12 0x10 is
// 00010 0100 0010, giving type 2, index 4 (44100 Hz) and 2 channels. Index 13 is reserved. Index
// 15 means that a 24-bit rate follows, not aligned to bytes, so 0x5dc0 appears shifted by one bit
// and reads as 48000.
TEST(Aac, AudioSpecificConfigCases) {
    struct Case {
        Bytes asc;
        uint32_t rate;
        uint8_t object, channels;
        std::string error;
    } cases[] = {
        {{0x12, 0x10}, 44100, 2, 2, ""},
        {{0x11, 0x90}, 48000, 2, 2, ""},
        {{0x11, 0x88}, 48000, 2, 1, ""},
        {{0x12}, 0, 0, 0, "AudioSpecificConfig shorter than 2 bytes"},
        {{0x16, 0x88}, 0, 0, 0, "reserved sampling frequency index"},
        {{0x17, 0x80, 0x00, 0x00, 0x10}, 0, 0, 0, "sample rate is zero"},
        {{0x17, 0x80, 0x5d, 0xc0, 0x10}, 48000, 2, 2, ""},
    };
    for (const auto& c : cases) {
        auto r = aac::AacConfig::from_asc(c.asc);
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->sample_rate, c.rate);
        EXPECT_EQ(r->object_type, c.object);
        EXPECT_EQ(r->channel_configuration, c.channels);
        EXPECT_EQ(r->asc, c.asc);
    }
    // Object type 31 escapes to 32 plus six more bits.
    auto esc = aac::AacConfig::from_asc(Bytes{0xf8, 0x06, 0x20});  // 11111 000000 0011 0001 ...
    ASSERT_TRUE(esc) << esc.error();
    EXPECT_EQ(esc->object_type, 32);
    EXPECT_EQ(esc->sample_rate, 48000u);
}

}  // namespace
}  // namespace virodada_publisher
