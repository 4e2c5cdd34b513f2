/*
 * Checks the muxer that turns encoded video and audio into FLV tags on one timeline in
 * milliseconds. A video configuration must be set before start(), which fixes the base time and
 * returns the metadata and sequence headers; frames pushed afterwards are timed against that base.
 * Refusals come back as errors with exact texts. A configuration changed while running is not sent
 * at once but goes out as a new sequence header ahead of the next frame of its track.
 */
#include <gtest/gtest.h>

#include "libs/virodada-publisher/flv.hpp"
#include "libs/virodada-publisher/rtmp/amf.hpp"
#include "sps_writer.hpp"

namespace virodada_publisher::flv {
namespace {

using namespace vd_pub_test;

// Sizes are in blocks of 16 pixels: 20 by 15 gives 320x240, and 40 by 30 below gives 640x480.
const Bytes kSps320 = make_sps(66, 20, 15, 0);
const Bytes kSps640 = make_sps(66, 40, 30, 0);
const Bytes kPps = {0x68, 0xce, 0x0f, 0x2c, 0x80};

// The low five bits of the first byte are the unit type: 5, an IDR picture, here and 1, an
// ordinary slice, in kSlice.
const Bytes kIdr = {0x65, 0x88, 0x84, 0x21};
const Bytes kSlice = {0x41, 0x9a, 0x02};

// Returns a muxer with both tracks configured and its opening tags already taken, so later pushes
// return just what they cause themselves. EXPECT is used because the ASSERT macros cannot stand in
// a function that returns a value.
Muxer started(uint64_t base = 1'000'000'000) {
    Muxer m;
    EXPECT_TRUE(m.set_video_config(annexb(std::vector<Bytes>{kSps320, kPps})));
    EXPECT_TRUE(m.set_audio_config(Bytes{0x11, 0x88}));
    EXPECT_TRUE(m.start(base));
    return m;
}

TEST(Flv, StartOpensTheTimelineWithMetadataAndHeaders) {
    Muxer m;
    // The refused start leaves the muxer usable: the same object is configured and started below.
    EXPECT_EQ(m.start(0).error().kind, MuxError::Kind::NoVideoConfig);
    ASSERT_TRUE(m.set_video_config(annexb(std::vector<Bytes>{kSps320, kPps})));
    ASSERT_TRUE(m.set_audio_config(Bytes{0x11, 0x88}));
    auto tags = m.start(5'000'000'000);
    ASSERT_TRUE(tags);
    ASSERT_EQ(tags->size(), 3u);
    EXPECT_EQ((*tags)[0].tag_type, kTagScript);
    EXPECT_EQ((*tags)[1].tag_type, kTagVideo);
    EXPECT_TRUE((*tags)[1].sequence_header);
    EXPECT_EQ((*tags)[2].tag_type, kTagAudio);
    EXPECT_EQ((*tags)[2].payload, (Bytes{0x11, 0x88}));
    // The base of 5 seconds is subtracted, so the opening tags and the first keyframe all stand at
    // 0.
    for (const auto& t : *tags) EXPECT_EQ(t.timestamp, 0u);

    auto key = m.push_video(5'000'000'000, true, annexb(std::vector<Bytes>{kIdr}));
    ASSERT_TRUE(key);
    ASSERT_EQ(key->size(), 1u);
    EXPECT_EQ((*key)[0].timestamp, 0u);
    EXPECT_TRUE((*key)[0].keyframe);
    EXPECT_EQ((*key)[0].payload, (Bytes{0, 0, 0, 4, 0x65, 0x88, 0x84, 0x21}));
}

TEST(Flv, MetadataDescribesBothTracks) {
    Muxer m = started();
    auto c = avc::AvcConfig::from_annexb(annexb(std::vector<Bytes>{kSps320, kPps}));
    auto a = aac::AacConfig::from_asc(Bytes{0x11, 0x88});
    FlvTag t = metadata_tag(*c, *a);
    std::vector<rtmp::wire::Amf> values;
    std::string error;
    ASSERT_TRUE(rtmp::wire::decode_amf0_all(t.payload, values, error)) << error;
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].string, "onMetaData");
    const auto& o = values[1];
    ASSERT_EQ(o.object.size(), 10u);
    // The name takes 13 bytes, a marker, a 2-byte length and 10 letters. The array marker is at 13
    // and its 4-byte count at 14 to 17, so this is the lowest byte of the count. It must agree
    // with the entries really written.
    EXPECT_EQ(t.payload[17], 10) << "ECMA array entry count";
    EXPECT_EQ(o.get("width")->number, 320);
    EXPECT_EQ(o.get("height")->number, 240);
    EXPECT_EQ(o.get("audiosamplerate")->number, 48000);
    EXPECT_FALSE(o.get("stereo")->boolean);
    EXPECT_EQ(o.get("encoder")->string, "Virodada");
    FlvTag video_only = metadata_tag(*c, std::nullopt);
    EXPECT_EQ(video_only.payload[17], 5);
}

// Times are rounded to the nearest millisecond: 1499999 ns after the base gives 1 and 1500000 ns
// gives 2.
TEST(Flv, TimestampsAndRefusals) {
    const uint64_t base = 1'000'000'000;
    Muxer m = started(base);
    ASSERT_TRUE(m.push_video(base, true, annexb(std::vector<Bytes>{kIdr})));
    auto a = m.push_video(base + 1'499'999, false, annexb(std::vector<Bytes>{kSlice}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->back().timestamp, 1u);
    auto b = m.push_video(base + 1'500'000, false, annexb(std::vector<Bytes>{kSlice}));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->back().timestamp, 2u);
    EXPECT_FALSE(b->back().keyframe);

    // Times must strictly increase within a track, so an equal one is refused. They are compared
    // in nanoseconds, before rounding.
    auto same = m.push_video(base + 1'500'000, false, annexb(std::vector<Bytes>{kSlice}));
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().text(), "video pts 1001500000 ns does not follow 1001500000 ns");
    // One nanosecond before the base is refused, since the unsigned difference would otherwise
    // wrap.
    auto early = m.push_audio(base - 1, Bytes{1, 2});
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().text(), "frame earlier than the first keyframe");
    // Unit types 9 and 12, a delimiter and filler, carry no picture, so nothing would be left to
    // send.
    auto empty = m.push_video(base + 3'000'000, false, annexb(std::vector<Bytes>{Bytes{0x09, 0xf0}, Bytes{0x0c, 0xff, 0xff}}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "access unit has no slice data");
    ASSERT_TRUE(m.push_audio(base + 10'000'000, Bytes{1, 2}));
    EXPECT_EQ(m.push_audio(base + 10'000'000, Bytes{1, 2}).error().text(),
              "audio pts 1010000000 ns does not follow 1010000000 ns");

    Muxer fresh;
    EXPECT_EQ(fresh.push_video(0, true, annexb(std::vector<Bytes>{kIdr})).error().text(), "media before the timeline started");
    ASSERT_TRUE(fresh.set_video_config(annexb(std::vector<Bytes>{kSps320, kPps})));
    // Video alone is enough to start, but audio frames are then refused until an audio
    // configuration is set.
    ASSERT_TRUE(fresh.start(0));
    EXPECT_EQ(fresh.push_audio(1, Bytes{1}).error().text(), "audio frame before any audio config");
    EXPECT_EQ(fresh.set_audio_config(Bytes{0x12}).error().text(), "AudioSpecificConfig shorter than 2 bytes");
    EXPECT_EQ(fresh.set_video_config(annexb(std::vector<Bytes>{kPps})).error().text(), "video config has no SPS");
}

TEST(Flv, ChangedParametersSendANewSequenceHeaderOnce) {
    const uint64_t base = 0;
    Muxer m = started(base);
    ASSERT_TRUE(m.push_video(base, true, annexb(std::vector<Bytes>{kIdr})));
    // The same configuration again changes nothing.
    ASSERT_TRUE(m.set_video_config(annexb(std::vector<Bytes>{kSps320, kPps})));
    auto plain = m.push_video(40'000'000, false, annexb(std::vector<Bytes>{kSlice}));
    ASSERT_EQ(plain->size(), 1u);
    // An access unit with a new resolution carries its own header first.
    auto bigger = m.push_video(80'000'000, true, annexb(std::vector<Bytes>{kSps640, kPps, kIdr}));
    ASSERT_TRUE(bigger);
    ASSERT_EQ(bigger->size(), 2u);
    // The header has to precede the frame that needs it and shares its time, 80000000 ns or 80 ms.
    EXPECT_TRUE((*bigger)[0].sequence_header);
    EXPECT_EQ((*bigger)[0].timestamp, 80u);
    auto rec = avc::AvcConfig::from_annexb(annexb(std::vector<Bytes>{kSps640, kPps}))->record();
    EXPECT_EQ((*bigger)[0].payload, rec);
    // The parameter sets are gone from the frame itself, leaving a 4-byte length and the IDR unit.
    EXPECT_EQ((*bigger)[1].payload.size(), 4u + kIdr.size());
    // Repeating parameter sets already in force causes no second header.
    auto after = m.push_video(120'000'000, false, annexb(std::vector<Bytes>{kSps640, kPps, kSlice}));
    EXPECT_EQ(after->size(), 1u);
    // A new audio configuration goes before the next audio frame.
    ASSERT_TRUE(m.set_audio_config(Bytes{0x12, 0x10}));
    auto audio = m.push_audio(130'000'000, Bytes{7});
    // The first audio header went out in start(), so this extra tag comes from the change alone.
    ASSERT_EQ(audio->size(), 2u);
    EXPECT_TRUE((*audio)[0].sequence_header);
    EXPECT_EQ((*audio)[0].payload, (Bytes{0x12, 0x10}));
}

}  // namespace
}  // namespace virodada_publisher::flv
