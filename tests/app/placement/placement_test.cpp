/*
 * Checks the arithmetic that decides where a panel goes and whether a click shows or hides it. The
 * early tests take the steps one at a time: clamping into a display, the fallback corner, the
 * pointer, the tray icon and the check of a candidate point. `place` is then tested as the choice
 * between icon and pointer, and `on_click` as a decision of its own. Displays are plain values, so
 * no window is needed, and cases sit in tables whose text or input is printed on failure. The
 * tests share one panel size and two displays side by side, which lets expected points be worked
 * out by hand.
 */
#include "app/placement/placement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace virodada;
using namespace virodada::app::placement;
using displays::Display;
using tray::geometry::IconRect;

// `primary` defaults to false, so a case that depends on a primary display has to ask for one.
Display display(std::string id, float x, float y, float w, float h, bool primary = false) {
    Display d;
    d.id = std::move(id);
    d.x = x;
    d.y = y;
    d.width = w;
    d.height = h;
    d.primary = primary;
    return d;
}

// With a margin of 12 the furthest left edge on the main display is 1920 - 380 - 12 = 1528, and on
// the right one 3200 - 380 - 12 = 2808. Both numbers recur in the tables below.
const Size kPanel{380, 560};
const Display kMain = display("1", 0, 0, 1920, 1080, true);
const Display kRight = display("2", 1920, 0, 1280, 1024);

TEST(ClampPanelInDisplay, KeepsTwelvePointsInside) {
    struct Case {
        Display d;
        Point in, out;
    };
    // On the 300 by 400 display the right limit would be 300 - 380 - 12 = -92, left of the margin
    // at 12; the margin wins, so the panel's top-left corner stays visible. A display one point
    // wide counts as unusable, and the point comes back as it was.
    const Case cases[] = {
        {kMain, {100, 100}, {100, 100}},
        {kMain, {1800, 40}, {1920 - 380 - 12, 40}},    // right edge
        {kMain, {-50, -50}, {12, 12}},                 // top left
        {kMain, {500, 900}, {500, 1080 - 560 - 12}},   // bottom
        {kRight, {1900, 5}, {1932, 12}},               // display not at the origin
        {display("s", 0, 0, 300, 400), {50, 50}, {12, 12}},  // smaller than the panel: the top-left margin wins
        {display("z", 0, 0, 1, 900), {-40, 5}, {-40, 5}},   // no usable display: unchanged
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clamp_panel_in_display(c.d, c.in, kPanel), c.out) << c.d.id << " " << c.in.x << "," << c.in.y;
    }
}

TEST(Placement, FallbackAndPointer) {
    // The primary display comes second here, so taking the first in the list would give the wrong
    // answer.
    const std::vector<Display> two{kRight, kMain};
    EXPECT_EQ(fallback_point({}, kPanel), (Point{24, 28}));
    EXPECT_EQ(fallback_point(two, kPanel), (Point{1920 - 380 - 12, 28}));           // the primary one
    EXPECT_EQ(fallback_point({kRight}, kPanel), (Point{1920 + 1280 - 380 - 12, 28}));  // else the first
    // A display without any area is treated like an empty list.
    EXPECT_EQ(fallback_point({display("z", 0, 0, 0, 0)}, kPanel), (Point{24, 28}));

    struct Case {
        const char* what;
        std::vector<Display> local;
        std::optional<Point> pointer;
        std::optional<Point> out;
    };
    // The pointer only selects the display; its height is ignored and the panel goes to the top
    // right corner, 28 down. Off every display the primary is used, but unlike `fallback_point` a
    // first display that is not primary is not, and the result is empty.
    const Case cases[] = {
        {"on the main display", two, Point{200, 300}, Point{1528, 28}},
        {"on the right display", two, Point{2000, 300}, Point{2808, 28}},
        {"off every display: the primary", two, Point{-500, 300}, Point{1528, 28}},
        {"off every display, no primary", {kRight}, Point{-500, 300}, std::nullopt},
        {"no pointer", two, std::nullopt, std::nullopt},
        {"no displays", {}, Point{1, 1}, std::nullopt},
        {"narrow display", {display("n", 0, 0, 300, 800, true)}, Point{5, 5}, Point{12, 28}},
    };
    for (const auto& c : cases) EXPECT_EQ(at_pointer(c.local, c.pointer, kPanel), c.out) << c.what;
}

TEST(Placement, UnderTheIconAndTheCheck) {
    const std::vector<Display> two{kMain, kRight};
    struct Case {
        const char* what;
        std::vector<Display> local;
        IconRect icon;
        Point out;
    };
    // The panel's right edge lines up with the icon's, 6 below it: 1000 + 24 - 380 = 644 and 24 +
    // 6 = 30. For the icon at 1900 this gives 1544, past the limit, so 1528 is used; without
    // displays 1544 stands. A rectangle of half a point is taken as a click position, with the
    // panel centred on it and 8 above.
    const Case cases[] = {
        {"right-aligned under the icon", two, {1000, 0, 24, 24}, {1000 + 24 - 380, 24 + 6}},
        {"clamped 12 inside the right edge", two, {1900, 0, 24, 24}, {1920 - 380 - 12, 30}},
        {"icon on the second display", two, {3180, 0, 24, 24}, {3200 - 380 - 12, 30}},
        {"a click point: centred above it", two, {1000, 900, 0.5, 0.5}, {1000 - 190, 900 - 560 - 8}},
        {"no displays: unclamped", {}, {1900, 0, 24, 24}, {1900 + 24 - 380, 30}},
    };
    for (const auto& c : cases) EXPECT_EQ(under_icon(c.local, c.icon, kPanel), c.out) << c.what;

    struct Check {
        const char* what;
        std::vector<Display> local;
        Point candidate, out;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // At x = -348 the panel reaches to 32 and is kept; one point further left only 31 show, and it
    // moves to the fallback corner. The same limit holds vertically: 1080 - 1049 leaves 31. With
    // no usable display there is nothing to measure against, so the candidate is returned
    // unchanged.
    const Check checks[] = {
        {"well inside", two, {100, 100}, {100, 100}},
        {"32 points showing is enough", two, {-380 + 32, 100}, {-348, 100}},
        {"31 points is not", two, {-380 + 31, 100}, {1528, 28}},
        {"below every display", two, {100, 1080 - 31}, {1528, 28}},
        {"not finite", two, {nan, 100}, {1528, 28}},
        {"no displays", {}, {-5000, 0}, {-5000, 0}},
        {"only unusable displays", {display("z", 0, 0, 1, 1)}, {-5000, 0}, {-5000, 0}},
    };
    for (const auto& c : checks) EXPECT_EQ(checked(c.local, c.candidate, kPanel), c.out) << c.what;
}

TEST(Placement, PlaceAsAsked) {
    const std::vector<Display> two{kMain, kRight};
    struct Case {
        const char* what;
        Request request;
        std::vector<Display> local;
        std::optional<IconRect> icon;
        std::optional<Point> pointer;
        float zoom;
        std::optional<Point> point;
        std::optional<std::string> display_id;
    };
    // Zoom scales the panel before it is placed. At 2 it is 760 by 1120, so x is 1024 - 760 = 264;
    // it is taller than the display, and the top margin of 12 replaces the usual 30. The display
    // id is that of the display the panel lands on, and is empty when there are no displays.
    const Case cases[] = {
        {"nothing asked", Request::none, two, IconRect{0, 0, 24, 24}, Point{5, 5}, 1, std::nullopt, std::nullopt},
        {"under the icon", Request::under_icon, two, IconRect{3000, 0, 24, 24}, Point{5, 5}, 1,
         Point{3024 - 380, 30}, "2"},
        {"under the icon, zoomed", Request::under_icon, two, IconRect{1000, 0, 24, 24}, std::nullopt, 2,
         Point{1024 - 760, 12}, "1"},
        // An icon that never reports falls back to the pointer instead of
        // waiting for ever.
        {"under the icon without one", Request::under_icon, two, std::nullopt, Point{2500, 500}, 1,
         Point{2808, 28}, "2"},
        {"without an icon or pointer", Request::under_icon, two, std::nullopt, std::nullopt, 1, std::nullopt,
         std::nullopt},
        {"at the pointer", Request::at_pointer, two, IconRect{3000, 0, 24, 24}, Point{100, 100}, 1,
         Point{1528, 28}, "1"},
        {"no displays: under the icon is unchecked", Request::under_icon, {}, IconRect{1900, 0, 24, 24},
         std::nullopt, 1, Point{1544, 30}, std::nullopt},
        {"no displays: the pointer moves nothing", Request::at_pointer, {}, std::nullopt, Point{1, 1}, 1,
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto placed = place(c.request, c.local, c.icon, c.pointer, c.zoom);
        // Stops the test at a mismatch, so both optionals hold a value when they are read below.
        ASSERT_EQ(placed.has_value(), c.point.has_value()) << c.what;
        if (!placed) continue;
        EXPECT_EQ(placed->point, *c.point) << c.what;
        EXPECT_EQ(placed->display_id, c.display_id) << c.what;
    }
}

TEST(Placement, AClickShowsOrHidesThePanel) {
    const std::vector<Display> two{kMain, kRight};
    const IconRect main_icon{1800, 0, 24, 24}, right_icon{3000, 0, 24, 24};
    // Spans x from 1528 to 1908, entirely on the main display. `right_icon` therefore belongs to a
    // different display than the panel.
    const Rect on_main{1528, 30, 380, 560};
    struct Case {
        const char* what;
        std::vector<Display> local;
        std::optional<IconRect> icon;
        std::optional<Rect> panel;
        bool visible, frontmost;
        Toggle out;
    };
    // Hiding needs a panel that is visible and in front. Even then a click on the other display's
    // icon shows it, since the user asked for it there. If the icon, the panel rectangle or the
    // displays are unknown, that comparison is skipped and the two flags decide alone.
    const Case cases[] = {
        {"in front on the icon's display", two, main_icon, on_main, true, true, Toggle::hide},
        {"behind another window", two, main_icon, on_main, true, false, Toggle::show},
        {"hidden", two, main_icon, on_main, false, false, Toggle::show},
        {"icon on the other display", two, right_icon, on_main, true, true, Toggle::show},
        {"no icon rectangle", two, std::nullopt, on_main, true, true, Toggle::hide},
        {"no displays", {}, main_icon, on_main, true, true, Toggle::hide},
        {"no displays, hidden", {}, main_icon, on_main, false, true, Toggle::show},
        {"no panel rectangle", two, main_icon, std::nullopt, true, true, Toggle::hide},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(on_click(c.local, c.icon, c.panel, c.visible, c.frontmost), c.out) << c.what;
    }
}

}  // namespace
