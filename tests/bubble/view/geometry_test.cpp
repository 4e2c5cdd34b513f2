// The bubble's size and first places, over the displays that matter: a
// laptop display, small ones, none, and saved places that fit or do not.

#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "bubble/view/geometry.hpp"

namespace {

using namespace virodada::bubble;
using view::Area;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(BubbleGeometry, DiameterAndFirstPosition) {
    // The diameter is stated before zoom, while positions are in display points. At zoom 2 a
    // diameter of 216 covers 432 points.
    struct Case {
        const char* what;
        std::optional<Area> display;
        float zoom;
        float diameter;
        frame::Point at;
        // Cases that leave this out get 800 by 600. It decides the position only when the display
        // is absent or degenerate.
        Area screen{0, 0, 800, 600};  // the interface's own screen rectangle
    };
    // The first place leaves 28 points to the right and below: 1512 - 216 - 28 = 1268. On the 200
    // by 150 display the bubble shrinks to 150 - 24 = 126, and y would be 150 - 126 - 28 = -4, so
    // it is held at the display's top. Without a display, the lower limit is 12 instead.
    const Case cases[] = {
        {"laptop display", Area{0, 0, 1512, 982}, 1, 216, {1268, 738}},
        {"second display to the right", Area{1512, 0, 1920, 1080}, 1, 216, {1512 + 1676, 836}},
        {"display above the primary one", Area{0, -1080, 1920, 1080}, 1, 216, {1676, -1080 + 836}},
        {"small display", Area{0, 0, 200, 150}, 1, 126, {46, 0}},
        {"tiny display keeps two points", Area{10, 10, 20, 20}, 1, 2, {10, 10}},
        {"zoomed interface", Area{0, 0, 1512, 982}, 2, 216, {1512 - 432 - 28, 982 - 432 - 28}},
        {"zoom shrinks a small display's bubble", Area{0, 0, 200, 150}, 2, 63, {46, 0}},
        {"no display", std::nullopt, 1, 216, {800 - 244, 600 - 244}},
        {"degenerate display", Area{0, 0, 1, 900}, 1, 216, {556, 356}},
        {"no display, screen too small", std::nullopt, 1, 216, {12, 12}, Area{0, 0, 100, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const float d = view::diameter(c.display, c.zoom);
        EXPECT_FLOAT_EQ(d, c.diameter);
        // The diameter just computed is passed on, so an error there would show up in the position
        // as well.
        const auto at = view::first_position(c.display, d, c.zoom, c.screen);
        EXPECT_FLOAT_EQ(at.x, c.at.x);
        EXPECT_FLOAT_EQ(at.y, c.at.y);
    }
}

TEST(BubbleGeometry, PhysicalSideFollowsPixelDensityWithinTheRenderer) {
    struct Case {
        float side, scale;
        uint32_t max, want;
    };
    // The result is side times scale, at least 1 and at most max: 216 × 1.5 = 324, while 216 × 3 =
    // 648 is cut to 500. A side that is not finite or not positive counts as 216, and a scale that
    // is NaN or below 1 counts as 1, so a NaN side at scale 2 gives 432.
    const Case cases[] = {
        {216, 1, 8192, 216},   {216, 2, 8192, 432},  {216, 1.5f, 8192, 324}, {96, 2, 8192, 192},
        {216, 0.5f, 8192, 216},  // below one pixel per point counts as one
        {216, kNan, 8192, 216}, {kNan, 2, 8192, 432}, {-5, 1, 8192, 216},  {0, 1, 8192, 216},
        {kInf, 1, 8192, 216},   {216, 3, 500, 500},   {0.2f, 1, 8192, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.side << " pt at " << c.scale);
        EXPECT_EQ(view::physical_side(c.side, c.scale, c.max), c.want);
    }
}

TEST(BubbleGeometry, FirstPlacementKeepsASavedPlaceOnlyWhenTheBubbleFitsThere) {
    struct Case {
        const char* what;
        std::optional<float> x, y;
        std::optional<Area> area;
        float zoom;
        // Empty means that no place can be given, which happens when there is neither a usable
        // area nor a saved place.
        std::optional<frame::Point> want;
    };
    const Area area{100, 50, 1280, 720};
    // The fallback place for a bubble of 216 at zoom 1, which comes to (1136, 526).
    const frame::Point corner{100 + 1280 - 216 - 28, 50 + 720 - 216 - 28};
    // A saved place counts only if the whole zoomed square fits, edges included: x = 1164 ends at
    // 1164 + 216 = 1380, the area's right edge, and 1165 is refused. At zoom 2, x = 1080 would end
    // at 1512, so the bubble goes to the corner for 432 points. Without a usable area there is
    // nothing to check against, and the saved place is returned unchanged, even when negative.
    const Case cases[] = {
        {"saved inside", 200, 100, area, 1, frame::Point{200, 100}},
        {"saved touching the far corner", 100 + 1280 - 216, 50 + 720 - 216, area, 1,
         frame::Point{100 + 1280 - 216, 50 + 720 - 216}},
        {"saved one point past the right edge", 100 + 1280 - 215, 100, area, 1, corner},
        {"saved left of the area", 99, 100, area, 1, corner},
        {"saved above the area", 200, 49, area, 1, corner},
        {"saved on another display", 3000, 100, area, 1, corner},
        {"only x saved", 200, std::nullopt, area, 1, corner},
        {"saved not finite", kNan, 100, area, 1, corner},
        {"nothing saved", std::nullopt, std::nullopt, area, 1, corner},
        {"zoom doubles the square", 100 + 1280 - 300, 100, area, 2, frame::Point{100 + 1280 - 432 - 28, 50 + 720 - 432 - 28}},
        {"no area: the saved place", 5000, -20, std::nullopt, 1, frame::Point{5000, -20}},
        {"degenerate area: the saved place", 5, 6, Area{0, 0, 1, 1}, 1, frame::Point{5, 6}},
        {"no area, nothing saved", std::nullopt, std::nullopt, std::nullopt, 1, std::nullopt},
        {"small area", std::nullopt, std::nullopt, Area{0, 0, 200, 150}, 1, frame::Point{46, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Exact comparison works because these coordinates are whole numbers that a float holds
        // exactly.
        EXPECT_EQ(view::first_placement(c.x, c.y, c.area, c.zoom), c.want);
    }
}

}  // namespace
