// The lane between the live encoder and the publisher: what it keeps, what
// it drops and what it sends again.

#include <gtest/gtest.h>

#include "native/stream/stream.hpp"
#include "stream/lane.hpp"

namespace {

using namespace virodada::stream;
using lane::Lane;
using lane::LanePush;

constexpr int64_t kSecond = 1'000'000'000;

Frame frame(uint8_t kind, int64_t t, size_t size = 10, bool key = false) {
    Frame f;
    f.kind = kind;
    f.time_ns = t;
    f.keyframe = key;
    f.payload.assign(size, std::byte(kind + 1));
    return f;
}

// "P@0 V*@0 A@1" style description of what is queued, oldest first.
std::string queued(const Lane& l) {
    std::string out;
    for (const Frame& f : l.frames()) {
        if (!out.empty()) out += ' ';
        out += "PVCAE"[std::min<int>(f.kind, 4)];
        if (f.keyframe) out += '*';
        out += '@' + std::to_string(f.time_ns / (kSecond / 10));
    }
    return out;
}

TEST(Lane, VideoOlderThanTwoSecondsIsDroppedUntilTheNextKeyframeWithItsParameterSets) {
    Lane l;
    EXPECT_EQ(l.push(frame(kStreamParameterSets, 0)), LanePush::Queued);
    EXPECT_EQ(l.push(frame(kStreamVideo, 0, 10, true)), LanePush::Queued);
    // A keyframe without an earlier drop carries no copy of the sets.
    EXPECT_EQ(l.push(frame(kStreamVideo, kSecond, 10, true)), LanePush::Queued);
    EXPECT_EQ(queued(l), "P@0 V*@0 V*@10");
    // Exactly 2 s after the oldest is accepted; more is dropped.
    EXPECT_EQ(l.push(frame(kStreamVideo, 2 * kSecond)), LanePush::Queued);
    EXPECT_EQ(l.push(frame(kStreamVideo, 2 * kSecond + 1)), LanePush::VideoDropped);
    // The writer takes the old frames: there is room again, but video waits
    // for a keyframe.
    for (int i = 0; i < 3; ++i) l.take();
    EXPECT_EQ(l.push(frame(kStreamVideo, 21 * kSecond / 10)), LanePush::VideoDropped);
    EXPECT_EQ(l.push(frame(kStreamVideo, 22 * kSecond / 10, 10, true)), LanePush::Queued);
    EXPECT_EQ(queued(l), "V@20 P@22 V*@22");
    EXPECT_EQ(l.bytes(), 30u);
}

TEST(Lane, HeldConfigurationsGoInFrontOfTheNextFrameThatNeedsThem) {
    Lane l;
    l.push(frame(kStreamVideo, 0, 8u * 1024 * 1024 - 10, true));
    // No room: both configurations are held, the second video one replaces the first.
    EXPECT_EQ(l.push(frame(kStreamParameterSets, 1, 11)), LanePush::Queued);
    EXPECT_EQ(l.push(frame(kStreamParameterSets, 2, 12)), LanePush::Queued);
    EXPECT_EQ(l.push(frame(kStreamAudioConfig, 3, 11)), LanePush::Queued);
    EXPECT_EQ(l.size(), 1u);
    // Audio has 16 MiB: it goes in with its configuration in front, stamped with its time.
    EXPECT_EQ(l.push(frame(kStreamAudio, kSecond, 100)), LanePush::Queued);
    EXPECT_EQ(queued(l), "V*@0 C@10 A@10");
    // Video waits for a keyframe, which brings the last held parameter sets.
    EXPECT_EQ(l.push(frame(kStreamVideo, kSecond, 10)), LanePush::VideoDropped);
    l.take();
    EXPECT_EQ(l.push(frame(kStreamVideo, 15 * kSecond / 10, 10, true)), LanePush::Queued);
    EXPECT_EQ(queued(l), "C@10 A@10 P@15 V*@15");
    EXPECT_EQ(l.frames()[2].payload.size(), 12u);
}

TEST(Lane, AudioKeepsFourSecondsAndOtherKindsAreIgnored) {
    Lane l;
    EXPECT_EQ(l.push(frame(kStreamAudio, 0)), LanePush::Queued);
    EXPECT_EQ(l.push(frame(kStreamAudio, 4 * kSecond)), LanePush::Queued);
    EXPECT_EQ(l.push(frame(kStreamAudio, 4 * kSecond + 1)), LanePush::AudioDropped);
    EXPECT_EQ(l.push(frame(kStreamVideo, 3 * kSecond, 10, true)), LanePush::VideoDropped);
    EXPECT_EQ(l.push(frame(kStreamEnd, 0, 0)), LanePush::Ignored);
    EXPECT_EQ(l.push(frame(5, 0)), LanePush::Ignored);
    EXPECT_EQ(l.push(frame(kStreamParameterSets, 0, 16u * 1024 * 1024 + 1)), LanePush::Ignored);
    EXPECT_EQ(l.size(), 2u);
    EXPECT_EQ(l.last_pts(), uint64_t(4 * kSecond));
    l.clear();
    EXPECT_TRUE(l.empty());
    EXPECT_EQ(l.bytes(), 0u);
    EXPECT_EQ(l.last_pts(), 0u);
    // Nothing queued: the time limit never refuses.
    EXPECT_EQ(l.push(frame(kStreamVideo, 100 * kSecond, 10, true)), LanePush::Queued);
    EXPECT_EQ(queued(l), "V*@1000");
}

}  // namespace
