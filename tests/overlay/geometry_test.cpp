// The overlay helpers' arithmetic, without a window.

#include <gtest/gtest.h>

#include "overlay/geometry.hpp"

namespace {

using namespace virodada::overlay;

// Each row feeds plan_prepare a current frame and a wanted size, then compares the whole plan.
// Differences of up to about half a point count as no change: 300.4 against 300 is left alone,
// 300.6 resizes.
TEST(OverlayGeometry, PrepareSizesAndPlaces) {
    const RectF primary{0, 0, 1920, 1080};
    // Spans y 30 to 1080, so a 400x300 window at (1800, 1000) is pulled back to x = 1920 - 400 =
    // 1520 and y = 1080 - 300 = 780. At 2000x1200 the same sums give (-80, -120), and the top-left
    // limit then wins with (0, 30).
    const RectF work{0, 30, 1920, 1050};  // a panel along the top
    struct Case {
        const char* name;
        RectF frame;
        Vec2 want;
        // An offset from the primary display's corner. It is not clamped to the work area: (0, 0)
        // stays at y = 0 although the work area starts at 30.
        std::optional<Vec2> at;
        std::optional<RectF> primary, visible;
        // Size first, then origin; an empty member means that part is left alone. A resize inside
        // a known work area states the origin even when it is unchanged.
        PrepareStep expect;
    } cases[] = {
        {"same size, no position: left alone even partly off screen", {1800, -40, 300, 200}, {300.4f, 199.6f},
         std::nullopt, primary, work, {}},
        {"resize pulls the window back inside the work area", {1800, 1000, 300, 200}, {400, 300}, std::nullopt,
         primary, work, {Vec2{400, 300}, Vec2{1520, 780}}},
        {"resize keeps the top-left corner where it fits", {100, 200, 300, 200}, {320, 220}, std::nullopt, primary,
         work, {Vec2{320, 220}, Vec2{100, 200}}},
        {"resize above the work area moves down to its top", {100, 0, 300, 200}, {320, 220}, std::nullopt, primary,
         work, {Vec2{320, 220}, Vec2{100, 30}}},
        {"larger than the work area: top and left edges win", {500, 500, 300, 200}, {2000, 1200}, std::nullopt,
         primary, work, {Vec2{2000, 1200}, Vec2{0, 30}}},
        {"a change of just over half a point resizes", {10, 40, 300, 200}, {300.6f, 200}, std::nullopt, primary, work,
         {Vec2{300.6f, 200}, Vec2{10, 40}}},
        {"position (0, 0) is the primary display's corner, whatever the size", {700, 300, 300, 200}, {300, 200},
         Vec2{0, 0}, primary, work, {std::nullopt, Vec2{0, 0}}},
        {"a window already at the position asked is not moved", {0, 0, 300, 200}, {300, 200}, Vec2{0, 0}, primary,
         work, {}},
        {"nor is one half a point from it", {1280.4f, 99.6f, 300, 200}, {300, 200}, Vec2{0, 0},
         RectF{1280, 100, 1920, 1080}, work, {}},
        {"a position is measured from a primary display not at the root's corner", {0, 0, 300, 200}, {500, 200},
         Vec2{20, 10}, RectF{1280, 100, 1920, 1080}, work, {Vec2{500, 200}, Vec2{1300, 110}}},
        {"no primary display: the size still changes, the position does not", {0, 0, 300, 200}, {500, 200},
         Vec2{20, 10}, std::nullopt, work, {Vec2{500, 200}, std::nullopt}},
        {"no work area: resized in place", {50, 60, 300, 200}, {500, 200}, std::nullopt, primary, std::nullopt,
         {Vec2{500, 200}, std::nullopt}},
    };
    for (const auto& c : cases) {
        // EXPECT_EQ carries on after a mismatch, so one bad row does not hide later ones, and the
        // name tells which row failed.
        EXPECT_EQ(plan_prepare(c.frame, c.want, c.at, c.primary, c.visible), c.expect) << c.name;
    }
}

// The reverse of the offset plan_prepare takes: 1300 - 1280 = 20 and 110 - 100 = 10. Windows left
// of the display give negative values.
TEST(OverlayGeometry, PositionIsMeasuredFromThePrimaryDisplay) {
    EXPECT_EQ(system_position({1300, 110, 10, 10}, RectF{1280, 100, 1920, 1080}), (Vec2{20, 10}));
    EXPECT_EQ(system_position({-200, 5, 10, 10}, RectF{0, 0, 1920, 1080}), (Vec2{-200, 5}));
    EXPECT_EQ(system_position({0, 0, 10, 10}, std::nullopt), std::nullopt);
}

TEST(OverlayGeometry, DragRegionsAndTheDraggedOrigin) {
    // The four numbers are edges, not a width and height: doubled, they span x 20 to 220 and y 0
    // to 48, with the edges themselves inside.
    Region r = Region{10, 0, 110, 24}.scaled(2);
    for (Vec2 inside : {Vec2{20, 0}, Vec2{220, 48}, Vec2{100, 20}}) EXPECT_TRUE(r.contains(inside));
    for (Vec2 outside : {Vec2{19.9f, 10}, Vec2{100, 48.1f}, Vec2{221, 0}}) EXPECT_FALSE(r.contains(outside));
    // Scaling must keep an empty region empty; since edges are inclusive, an all-zero rectangle
    // would wrongly contain (0, 0).
    Region none = Region::empty().scaled(2);
    for (Vec2 p : {Vec2{0, 0}, Vec2{1e9f, -1e9f}}) EXPECT_FALSE(none.contains(p));
    // The grab offset is kept: the pointer moved by (+30, -12).
    EXPECT_EQ(drag_origin({530, 288}, {500, 300}, {400, 280}), (Vec2{430, 268}));
}

TEST(OverlayGeometry, DiagnosticForms) {
    EXPECT_EQ(point_text({12.26f, 3}), "[12.3 3.0]");
    // The 0.1f is widened to double before printing, hence the long tail of digits, while whole
    // numbers keep their ".0".
    EXPECT_EQ(frame_text({10, 20.5f, 300, 0.1f}),
              "CGRect { origin: CGPoint { x: 10.0, y: 20.5 }, size: CGSize { width: 300.0, height: 0.10000000149011612 } }");
}

}  // namespace
