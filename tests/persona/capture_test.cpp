// Placing the camera bubble into the encoded picture, and the shared slot.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "persona/capture/capture.hpp"

using namespace virodada::persona::capture;
using namespace std::chrono;

namespace {

// A fixed moment in place of the clock, so ages in these tests are exact.
Instant t0() { return Instant(seconds(100)); }

// Stamped t0 unless told otherwise, so placing it at t0 gives an age of zero. No picture is needed
// for the geometry.
Bubble bubble(double x, double y, double size, Instant at = t0()) { return Bubble{x, y, size, nullptr, at}; }

// The captured area comes first, as left, top, width and height, then the size of the encoded
// canvas in pixels.
Projection proj(double l, double t, double w, double h, uint32_t cw, uint32_t ch) { return {{l, t, w, h}, {cw, ch}}; }

}  // namespace

TEST(Projection, PlacesLetterboxedSquaresRoundingHalvesAwayFromZero) {
    struct Case {
        Projection p;
        Bubble b;
        std::optional<CanvasRect> want;
    };
    auto nan = std::numeric_limits<double>::quiet_NaN();
    // In the first case the scale is the smaller of 1920/1440 and 1080/900, so 1.2. The picture is
    // then 1728 wide with margins of (1920 - 1728) / 2 = 96, and a bubble of 200 gets a side of
    // 240. Halves go outwards: at scale 0.5, 5 becomes 3 and -5 becomes -3. A square partly
    // outside keeps its negative left edge; one wholly outside gives nothing, as do sizes that are
    // zero, negative or not finite.
    Case cases[] = {
        {proj(100, 50, 1440, 900, 1920, 1080), bubble(100, 50, 200), CanvasRect{96, 0, 240, 240}},
        {proj(100, 50, 1440, 900, 1920, 1080), bubble(1540, 850, 180), CanvasRect{1824, 960, 216, 216}},
        {proj(0, 0, 1000, 1000, 1920, 1080), bubble(0, 0, 100), CanvasRect{420, 0, 108, 108}},
        {proj(0, 0, 1920, 1080, 1920, 1080), bubble(-50, 10, 100), CanvasRect{-50, 10, 100, 100}},
        {proj(0, 0, 1920, 1080, 1920, 1080), bubble(-100, 10, 100), std::nullopt},  // left + side = 0
        {proj(0, 0, 1920, 1080, 1920, 1080), bubble(1920, 10, 100), std::nullopt},  // left = W
        {proj(0, 0, 3840, 2160, 1920, 1080), bubble(5, 0, 100), CanvasRect{3, 0, 50, 50}},
        {proj(0, 0, 3840, 2160, 1920, 1080), bubble(-5, 0, 100), CanvasRect{-3, 0, 50, 50}},
        {proj(0, 0, 3840, 2160, 1920, 1080), bubble(10, 10, 0.5), CanvasRect{5, 5, 1, 1}},  // side at least 1
        {proj(0, 0, 1920, 1080, 1920, 1080), bubble(nan, 0, 100), std::nullopt},
        {proj(0, 0, 1920, 1080, 1920, 1080), bubble(0, 0, 0), std::nullopt},
        {proj(0, 0, 1920, 1080, 1920, 1080), bubble(0, 0, -5), std::nullopt},
        {proj(0, 0, 0, 1080, 1920, 1080), bubble(0, 0, 10), std::nullopt},
        {proj(0, 0, 1920, 1080, 0, 1080), bubble(0, 0, 10), std::nullopt},
        {proj(0, 0, std::numeric_limits<double>::infinity(), 1080, 1920, 1080), bubble(0, 0, 10), std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = c.p.place(c.b, t0());
        EXPECT_EQ(got, c.want) << "bubble " << c.b.x << "," << c.b.y << " size " << c.b.size;
    }
}

TEST(Projection, AcceptsAPlacementUpToExactlyOneSecondOld) {
    Projection p = proj(0, 0, 1920, 1080, 1920, 1080);
    EXPECT_TRUE(p.place(bubble(10, 10, 100, t0()), t0() + seconds(1)));
    EXPECT_FALSE(p.place(bubble(10, 10, 100, t0()), t0() + seconds(1) + nanoseconds(1)));
    // A placement stamped after now counts as fresh.
    EXPECT_TRUE(p.place(bubble(10, 10, 100, t0() + seconds(5)), t0()));
}

TEST(BubbleSlot, CopiesShareOneValueAndThePictureIsShared) {
    BubbleSlot slot;
    // A copy is a second handle on the same slot, so what is set through one is read through the
    // other.
    BubbleSlot other = slot;
    EXPECT_FALSE(slot.get());
    auto img = std::make_shared<Image>(Image{std::vector<uint8_t>(16, 7), 2, 2});
    other.set(Bubble{1, 1, 3, img, t0()});
    auto got = slot.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->image.get(), img.get());
    EXPECT_TRUE(slot.same_slot(other));
    EXPECT_FALSE(slot.same_slot(BubbleSlot{}));
    // Readers and a writer at once: no torn values.
    std::thread writer([&] {
        // Both coordinates get the same number, so a reader that finds them different has seen
        // parts of two writes.
        for (int i = 0; i < 2000; ++i) other.set(Bubble{double(i), double(i), 1, img, t0()});
    });
    for (int i = 0; i < 2000; ++i) {
        auto b = slot.get();
        ASSERT_TRUE(b);
        EXPECT_EQ(b->x, b->y);
    }
    // The writer has to be done before the slot is cleared, or a late set would fill it again.
    writer.join();
    slot.set(std::nullopt);
    EXPECT_FALSE(other.get());
}
