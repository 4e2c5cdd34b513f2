// The capture stream taking its pictures from a PipeWire node (a monitor the
// desktop shares) on a private PipeWire daemon with WirePlumber and a real
// moving source: frames at the node's size that move, stamped on the
// backend's clock; the source rectangle cropped from the monitor's picture
// and scaled; frames dropped while the consumer holds them all; the share's
// end reported once; and a missing node refused at once.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/screen_stream/frames.hpp"
#include "platform/screen_stream/screen_stream.hpp"
#include "testing/pipewire_rig.hpp"
#include "testing/wait.hpp"

using namespace virodada;
using vd_test::Rgb;
using vd_test::VideoSource;

namespace {

using vd_screen_stream_test::Frames;
using vd_screen_stream_test::kFrameLimit;

Rgb pixel(const capture::VideoFrame& f, uint32_t x, uint32_t y) {
    const uint8_t* p = f.row(y) + size_t(x) * 4;
    return {p[2], p[1], p[0]};
}


struct Stopped {
    std::mutex mu;
    std::vector<Error> errors;
    capture::ErrorHandler handler() {
        return [this](const Error& e) {
            std::lock_guard lock(mu);
            errors.push_back(e);
        };
    }
    size_t count() {
        std::lock_guard lock(mu);
        return errors.size();
    }
};

class PipeWireScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.ok()) << rig.failure();
        auto s = VideoSource::start(rig, {.width = 320, .height = 240});
        ASSERT_TRUE(s) << fmt::format("{:#}", s.error()) << "\n" << rig.logs();
        source = std::move(*s);
    }

    // A monitor 320 by 240 points at (1000, 0) of the global screen, unless
    // the test gives its frame.
    screen::ContentFilter filter(capture::Rect frame = {1000, 0, 320, 240}) { return {"shared", frame, {}}; }

    Result<std::unique_ptr<screen::Stream>> create(const screen::ContentFilter& f, const screen::StreamConfig& c,
                                                   uint32_t node = 0) {
        auto fd = rig.connect();
        if (!fd) return std::unexpected(fd.error());
        screen::Backend backend;
        backend.pipewire = pipewire::Target{*fd, node ? node : source->node_id()};
        backend.clock = clock;
        return screen::Stream::create(f, c, stopped.handler(), backend);
    }

    vd_test::PipeWireRig rig;
    std::unique_ptr<VideoSource> source;
    Stopped stopped;
    // The backend's clock, an hour ahead of the host's, so a frame stamped on
    // the wrong one shows.
    struct AheadClock : media::Clock {
        int64_t now_ns() const override { return capture::monotonic_ns() + 3600'000'000'000; }
    };
    std::shared_ptr<const media::Clock> clock = std::make_shared<AheadClock>();
};

}  // namespace

TEST_F(PipeWireScreenTest, DeliversTheMovingMonitorStampedOnTheBackendsClock) {
    screen::StreamConfig config;
    config.min_frame_interval_ns = 1'000'000'000 / 60;
    auto stream = create(filter(), config);
    ASSERT_TRUE(stream) << fmt::format("{:#}", stream.error());
    Frames frames;
    ASSERT_TRUE((*stream)->add_screen_output([&](const capture::VideoFrame& f) { frames.add(f); }));
    int64_t before = clock->now_ns();
    ASSERT_TRUE((*stream)->start_capture());
    auto first = frames.after(0);
    ASSERT_TRUE(first) << rig.logs();
    EXPECT_EQ(first->width, 320u);
    EXPECT_EQ(first->height, 240u);
    EXPECT_GE(first->pts_ns, before);
    EXPECT_LE(first->pts_ns, clock->now_ns());
    ASSERT_TRUE(first->screen_rect);
    EXPECT_EQ(*first->screen_rect, (capture::Rect{1000, 0, 320, 240}));
    EXPECT_EQ(pixel(*first, 10, 10), VideoSource::kTopLeft) << describe(pixel(*first, 10, 10));
    EXPECT_EQ(pixel(*first, 310, 170), VideoSource::kBottomRight) << describe(pixel(*first, 310, 170));

    // The square moves along the bottom quarter in later frames.
    auto bottom = [](const capture::VideoFrame& f) {
        std::vector<uint8_t> out;
        for (uint32_t y = 180; y < 240; y++) out.insert(out.end(), f.row(y), f.row(y) + 320 * 4);
        return out;
    };
    auto first_bottom = bottom(*first);
    bool moved = vd_test::wait_until([&] {
        auto f = frames.after(frames.size());
        return f && bottom(*f) != first_bottom;
    });
    EXPECT_TRUE(moved) << "the frames did not follow the moving source: " << frames.size() << " received of "
                       << source->pictures_sent() << " sent\n"
                       << rig.logs();
    ASSERT_TRUE((*stream)->stop_capture());
    EXPECT_EQ(stopped.count(), 0u);
}

struct CropCase {
    const char* name;
    capture::Rect display_frame;   // the monitor in global points
    capture::Rect source_rect;     // points from the monitor's corner
    uint32_t width = 0, height = 0;  // 0: the crop's own size
    bool scales_to_fit = true;
    uint32_t want_width, want_height;
    Rgb want;                      // the colour in the frame's middle
    capture::Rect want_screen_rect;
    bool bars = false;             // black bars left and right
    friend void PrintTo(const CropCase& c, std::ostream* os) { *os << c.name; }
};

class PipeWireCropTest : public PipeWireScreenTest, public ::testing::WithParamInterface<CropCase> {};

TEST_P(PipeWireCropTest, CutsTheSourceRectangleOutOfTheMonitorsPicture) {
    const CropCase& c = GetParam();
    screen::StreamConfig config;
    config.source_rect = c.source_rect;
    config.width = c.width;
    config.height = c.height;
    config.scales_to_fit = c.scales_to_fit;
    auto stream = create(filter(c.display_frame), config);
    ASSERT_TRUE(stream) << fmt::format("{:#}", stream.error());
    Frames frames;
    ASSERT_TRUE((*stream)->add_screen_output([&](const capture::VideoFrame& f) { frames.add(f); }));
    ASSERT_TRUE((*stream)->start_capture());
    auto f = frames.after(0);
    ASSERT_TRUE(f) << rig.logs();
    ASSERT_TRUE((*stream)->stop_capture());
    EXPECT_EQ(f->width, c.want_width);
    EXPECT_EQ(f->height, c.want_height);
    ASSERT_TRUE(f->screen_rect);
    EXPECT_EQ(*f->screen_rect, c.want_screen_rect)
        << f->screen_rect->x << "," << f->screen_rect->y << " " << f->screen_rect->width << "x"
        << f->screen_rect->height;
    // Every pixel of the fitted picture away from its edges is the block's
    // colour (the edges may blend in the bars or a neighbour when scaled).
    uint32_t x0 = c.bars ? f->width / 4 : 2, x1 = c.bars ? f->width * 3 / 4 : f->width - 2;
    for (uint32_t y = 2; y + 2 < f->height; y++) {
        for (uint32_t x = x0; x < x1; x++) {
            ASSERT_EQ(pixel(*f, x, y), c.want) << "at " << x << "," << y << ": " << describe(pixel(*f, x, y));
        }
    }
    if (c.bars) {
        EXPECT_EQ(pixel(*f, 0, f->height / 2), (Rgb{0, 0, 0}));
        EXPECT_EQ(pixel(*f, f->width - 1, f->height / 2), (Rgb{0, 0, 0}));
    }
}

// The source's blocks: 160 by 90 pixels each, top right at (160, 0).
INSTANTIATE_TEST_SUITE_P(
    Crops, PipeWireCropTest,
    ::testing::Values(
        CropCase{"TopRightBlock", {1000, 0, 320, 240}, {170, 10, 140, 70}, 0, 0, true, 140, 70,
                 VideoSource::kTopRight, {1170, 10, 140, 70}},
        // A monitor of 160 by 120 points whose picture has two pixels to a point.
        CropCase{"TwoPixelsToAPoint", {0, 0, 160, 120}, {5, 50, 70, 15}, 0, 0, true, 140, 30,
                 VideoSource::kBottomLeft, {5, 50, 70, 15}},
        CropCase{"ScaledDown", {1000, 0, 320, 240}, {160, 90, 160, 90}, 80, 45, true, 80, 45,
                 VideoSource::kBottomRight, {1160, 90, 160, 90}},
        CropCase{"FittedIntoAWiderFrame", {1000, 0, 320, 240}, {0, 0, 150, 80}, 300, 80, true, 300, 80,
                 VideoSource::kTopLeft, {1000, 0, 150, 80}, true},
        CropCase{"ReachingPastTheMonitorMovedBack", {1000, 0, 320, 240}, {250, 20, 100, 50}, 0, 0, true, 100, 50,
                 VideoSource::kTopRight, {1220, 20, 100, 50}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PipeWireScreenTest, DropsFramesWhileTheConsumerHoldsThemAll) {
    screen::StreamConfig config;
    config.queue_depth = 2;
    config.source_rect = capture::Rect{0, 0, 160, 90};
    config.width = 80;  // scaled frames, each in a buffer of its own
    config.height = 45;
    config.min_frame_interval_ns = 1'000'000'000 / 60;
    auto stream = create(filter(), config);
    ASSERT_TRUE(stream) << fmt::format("{:#}", stream.error());
    Frames frames;  // keeps every frame's pixels
    ASSERT_TRUE((*stream)->add_screen_output([&](const capture::VideoFrame& f) { frames.add(f); }));
    ASSERT_TRUE((*stream)->start_capture());
    EXPECT_TRUE(vd_test::wait_until([&] { return (*stream)->stats().frames_dropped_busy >= 3; }, kFrameLimit))
        << rig.logs();
    // The queue plus the frame being delivered and the one being made.
    EXPECT_EQ(frames.size(), 4u);
    {
        std::lock_guard lock(frames.mu);
        frames.got.clear();
    }
    EXPECT_TRUE(frames.wait_for(1)) << "no frame came once the consumer let go";
    ASSERT_TRUE((*stream)->stop_capture());
}

TEST_F(PipeWireScreenTest, TheShareEndingStopsTheCaptureOnce) {
    auto stream = create(filter(), {});
    ASSERT_TRUE(stream) << fmt::format("{:#}", stream.error());
    Frames frames;
    frames.keep_pixels = false;
    ASSERT_TRUE((*stream)->add_screen_output([&](const capture::VideoFrame& f) { frames.add(f); }));
    ASSERT_TRUE((*stream)->start_capture());
    ASSERT_TRUE(frames.wait_for(3)) << rig.logs();

    source->stop();
    ASSERT_TRUE(vd_test::wait_until([&] { return stopped.count() > 0; }, kFrameLimit));
    EXPECT_TRUE(vd_test::wait_until([&] { return !(*stream)->capturing(); }, kFrameLimit));
    ASSERT_TRUE((*stream)->stop_capture());
    {
        std::lock_guard lock(stopped.mu);
        ASSERT_EQ(stopped.errors.size(), 1u);
        EXPECT_EQ(stopped.errors[0].kind(), "share-ended");
        EXPECT_NE(stopped.errors[0].message().find("the desktop stopped sharing the screen"), std::string::npos)
            << stopped.errors[0].message();
    }
    // The ended share cannot be started again, and says why.
    auto again = (*stream)->start_capture();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), "share-ended");
    EXPECT_EQ(stopped.count(), 1u);
}

TEST_F(PipeWireScreenTest, AMissingNodeOrAScreenshotIsRefusedClearly) {
    auto missing = create(filter(), {}, source->node_id() + 1000);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), "not-found") << fmt::format("{:#}", missing.error());

    screen::Backend backend;
    backend.pipewire = pipewire::Target{-1, source->node_id()};
    auto shot = screen::screenshot(filter(), {}, backend);
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error().kind(), "unsupported") << fmt::format("{:#}", shot.error());
}
