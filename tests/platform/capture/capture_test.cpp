// Capture output becomes the media layer's samples without a copy: the
// sample shares the frame's pixels and the buffer's samples and keeps them
// alive, on the same clock.
#include <gtest/gtest.h>

#include "platform/capture/capture.hpp"

using namespace virodada;

TEST(CaptureSamples, PicturesAndSoundAreSharedNotCopied) {
    auto pixels = std::make_shared<std::vector<uint8_t>>(size_t(64) * 3 * 2, 7);
    std::weak_ptr<std::vector<uint8_t>> alive = pixels;
    capture::VideoFrame f;
    f.width = 2;
    f.height = 3;
    f.stride = 64;
    f.data = pixels->data();
    f.storage = std::move(pixels);
    f.pts_ns = 1'500'000'000;
    auto s = capture::to_sample(f);
    f = {};
    ASSERT_TRUE(s->image);
    EXPECT_FALSE(alive.expired());  // the sample keeps the pixels
    EXPECT_EQ(s->image->data(), alive.lock()->data());
    EXPECT_EQ(s->image->stride(), 64);
    EXPECT_EQ(s->image->width(), 2);
    EXPECT_EQ(s->image->format(), media::PixelFormat::BGRA);
    EXPECT_EQ(s->pts.microseconds(), 1'500'000);
    s.reset();
    EXPECT_TRUE(alive.expired());

    const float in[] = {0.25f, -0.25f, 0.5f, -0.5f};
    capture::AudioBuffer b;
    b.pcm = capture::float_pcm(in, 2, 2, 48000);
    b.pts_ns = 2'000'000'000;
    auto a = capture::to_sample(b);
    EXPECT_EQ(a->audio.get(), b.pcm.get());
    EXPECT_EQ(a->audio->format, media::AudioFormat::float_interleaved(48000, 2));
    EXPECT_EQ(b.frames(), 2u);
    EXPECT_EQ(b.samples()[3], -0.5f);
    EXPECT_EQ(a->pts.microseconds(), 2'000'000);
    EXPECT_TRUE(media::same_time(a->duration, media::MediaTime::make(2, 48000)));
    // One clock for both families.
    int64_t before = media::host_clock()->now_ns();
    EXPECT_GE(capture::monotonic_ns(), before);
}
