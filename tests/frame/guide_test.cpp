/*
 * Checks the capture-area guide in two layers. The GuideGeometry tests call the pure functions
 * with fixed rectangles and compare the results with numbers worked out by hand: placing the area,
 * moving and resizing it, reading a crop back, and laying out bands and panel. The GuideFrames
 * tests run whole frames in a headless ImGui window, feed them mouse drags and clicks, and look at
 * the framing the guide changed, the actions it returned and the texts and buttons it traced.
 * Those tests draw at least one frame before any input, because buttons are found by what the last
 * frame traced.
 */
#include <array>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "frame/guide.hpp"
#include "testing/ui_frame.hpp"
#include "ui/trace.hpp"

namespace virodada::frame {
namespace {

using namespace guide;

const Rect kWindow{0, 0, 1512, 982};
constexpr double kA = 16.0 / 9.0;

Framing landscape(Crop crop = {}) { return Framing{.frame = Frame::Landscape, .crop = crop}; }

// A failure is reported at the lines in here and not at the caller, so what has to name the case.
void expect_rect(const Rect& got, const Rect& want, const char* what) {
    EXPECT_NEAR(got.x, want.x, 1e-6) << what;
    EXPECT_NEAR(got.y, want.y, 1e-6) << what;
    EXPECT_NEAR(got.w, want.w, 1e-6) << what;
    EXPECT_NEAR(got.h, want.h, 1e-6) << what;
}

TEST(GuideGeometry, AreaMoveRegionAndMoves) {
    Rect area = area_in(kWindow, landscape());
    expect_rect(area, {0, 65.75, 1512, 850.5}, "area");
    // The move region is the area less 12 on each side: 1512 - 24 = 1488 and 850.5 - 24 = 826.5.
    // The strip left out belongs to the corners.
    expect_rect(move_region(area), {12, 77.75, 1488, 826.5}, "move region");
    // Placed at the window's corner when the window is not at the origin.
    expect_rect(area_in(Rect{100, 50, 1512, 982}, landscape()), {100, 115.75, 1512, 850.5}, "offset window");

    struct Case {
        const char* what;
        double dx, dy;
        Rect want;
    };
    // A move keeps the size and stops at the window's edge. The lowest top edge is 982 - 850.5 =
    // 131.5, and a full-width area has no room sideways.
    const Case cases[] = {
        {"up stops at the top edge", 0, -100, {0, 0, 1512, 850.5}},
        {"down stops at the bottom edge", 0, 500, {0, 131.5, 1512, 850.5}},
        {"sideways cannot move a full-width area", 300, 0, {0, 65.75, 1512, 850.5}},
        {"a small move", 0, 20, {0, 85.75, 1512, 850.5}},
    };
    for (const Case& c : cases) expect_rect(moved(area, kWindow, c.dx, c.dy), c.want, c.what);

    // Half size is 756 × 425.25 at x 378. Moving by -1000 and 1000 overshoots on both axes, and
    // each is held at its own edge without affecting the other.
    Rect half = area_in(kWindow, landscape(Crop{0.5, 0.5, 0.5}));
    expect_rect(moved(half, kWindow, -1000, 1000), {0, 982 - half.h, half.w, half.h}, "clamped per axis");
}

TEST(GuideGeometry, CornerDragsKeepTheShapeAndTheAnchor) {
    Rect area = area_in(kWindow, landscape());
    // The drag is projected on the area's diagonal, direction (kA, 1), which gives the change in
    // height: (-177.78 - 100) / 4.1605 = -66.77. The width follows as kA times the height, so the
    // shape holds whatever way the mouse goes.
    double change = (kA * -100 - 100) / (kA * kA + 1);
    EXPECT_NEAR(change, -66.77, 0.005);

    Rect in = corner_dragged(area, BottomRight, kWindow, -100, -100);
    expect_rect(in, {0, 65.75, kA * (850.5 + change), 850.5 + change}, "bottom-right inward");

    // The largest frame of the shape is 1512 × 850.5, a tenth of it the floor.
    struct Case {
        const char* what;
        int corner;
        double dx, dy;
        Rect want;
    };
    const double min_h = 85.05, min_w = 151.2;
    // The corner opposite the dragged one stays put. For top-left that is (1512, 916.25), with
    // 916.25 = 65.75 + 850.5, so the smallest area ends there. The last two cases pull outward
    // from an area already at full width and change nothing.
    const Case cases[] = {
        {"bottom-right far past the anchor", BottomRight, -5000, -5000, {0, 65.75, min_w, min_h}},
        {"top-left far past the anchor", TopLeft, 5000, 5000, {1512 - min_w, 916.25 - min_h, min_w, min_h}},
        {"top-right grows no further than fits", TopRight, 500, -500, {0, 65.75, 1512, 850.5}},
        {"bottom-left outward is held by the window", BottomLeft, -50, 50, {0, 65.75, 1512, 850.5}},
    };
    for (const Case& c : cases) expect_rect(corner_dragged(area, c.corner, kWindow, c.dx, c.dy), c.want, c.what);

    // Scale is measured against the largest area that fits, so the floor of a tenth reads back as
    // 0.1.
    Rect small = corner_dragged(area, BottomRight, kWindow, -5000, -5000);
    EXPECT_NEAR(crop_of(small, kWindow, Frame::Landscape).scale, 0.1, 1e-9);
    // Grown back from the small area towards the bottom-right, as far as fits.
    Rect grown = corner_dragged(small, BottomRight, kWindow, 5000, 5000);
    // From the anchor (0, 65.75) there is 1512 of width and 982 - 65.75 = 916.25 of height. The
    // width runs out first, at a height of 850.5.
    expect_rect(grown, {0, 65.75, 1512, 850.5}, "grows back only as wide as the window");
}

TEST(GuideGeometry, HandlesAndOutlineInsideIdleOutsideLive) {
    Rect area{100, 100, 160, 90};
    for (int c = 0; c < 4; ++c) {
        Point idle = corner_point(area, c, false);
        Point live = corner_point(area, c, true);
        // The centre of the area: 100 + 160 / 2 and 100 + 90 / 2.
        double cx = 180, cy = 145;
        double d_idle = std::hypot(idle.x - cx, idle.y - cy);
        double d_live = std::hypot(live.x - cx, live.y - cy);
        // During a take a corner point lies 14 further from the centre than the corner itself, the
        // same for all four.
        EXPECT_NEAR(d_live - d_idle, 14, 1e-9) << c;
    }
    EXPECT_EQ(corner_point(area, TopLeft, false), (Point{100, 100}));
    EXPECT_EQ(corner_point(area, BottomRight, false), (Point{260, 190}));
    // The outline's rectangle is set in by 1.5 when idle and out by 1.5 when live, so the size
    // changes by 3: 157 × 87 against 163 × 93.
    expect_rect(outline_rect(area, false), {101.5, 101.5, 157, 87}, "idle outline inside");
    expect_rect(outline_rect(area, true), {98.5, 98.5, 163, 93}, "live outline outside");
    // Boxes around a point are clamped to the window.
    expect_rect(box_around(Point{5, 978}, 12, kWindow), {0, 966, 17, 16}, "corner hit box clamped");
    expect_rect(box_around(Point{200, 200}, 6, kWindow), {194, 194, 12, 12}, "handle");
}

TEST(GuideGeometry, CropWrittenBackClampsWhatTheSettingsHeld) {
    struct Case {
        const char* what;
        Framing framing;
        Crop want;
    };
    // Going to a rectangle and back yields the crop that is really shown. Scale 3 becomes 1, and
    // at full width the centre can only be 0.5 across. At scale 0.5 half the width is a quarter of
    // the window, so a centre of 0.9 is held at 0.75. The portrait crop already fits and returns
    // unchanged.
    const Case cases[] = {
        {"default", landscape(), {0.5, 0.5, 1}},
        {"out of range", landscape(Crop{2, -1, 3}), {0.5, 425.25 / 982, 1}},
        {"half, in the corner", landscape(Crop{0.9, 0.1, 0.5}), {1 - 0.25, 425.25 / 2 / 982, 0.5}},
        {"portrait", Framing{.frame = Frame::Portrait, .crop = {0.3, 0.5, 0.8}}, {0.3, 0.5, 0.8}},
    };
    for (const Case& c : cases) {
        Crop got = crop_of(area_in(kWindow, c.framing), kWindow, c.framing.frame);
        EXPECT_NEAR(got.center_x, c.want.center_x, 1e-9) << c.what;
        EXPECT_NEAR(got.center_y, c.want.center_y, 1e-9) << c.what;
        EXPECT_NEAR(got.scale, c.want.scale, 1e-9) << c.what;
    }
    EXPECT_NEAR(425.25 / 982, 0.4330, 5e-5);
}

TEST(GuideGeometry, DimmingBandsCoverTheWindowOutsideTheArea) {
    Rect area{300, 200, 400, 225};
    // Left and right take the full height, top and bottom only the area's width. That keeps the
    // bands from overlapping, which would dim the window corners twice.
    auto bands = dimming_bands(area, kWindow);
    expect_rect(bands[0], {0, 0, 300, 982}, "left");
    expect_rect(bands[1], {700, 0, 812, 982}, "right");
    expect_rect(bands[2], {300, 0, 400, 200}, "top");
    expect_rect(bands[3], {300, 425, 400, 557}, "bottom");
    double covered = 0;
    for (const Rect& b : bands) covered += b.w * b.h;
    // The sum catches a gap or an overlap: the bands together must equal the window less the area.
    EXPECT_DOUBLE_EQ(covered, kWindow.w * kWindow.h - area.w * area.h);
}

TEST(GuideGeometry, ToolsPanelPlacement) {
    const Rect display{0, 0, 1920, 1080};
    const double pw = 400, ph = 200;  // needs 432 across or 232 up/down
    struct Case {
        const char* what;
        Rect area;
        bool live;
        PanelAnchor want;
    };
    // While live the panel goes to the side with the most room, 16 from the display's edge, if
    // that room holds the panel plus 16 on both sides. Left room of 900 beats 420 on the right. A
    // room of 232 is just enough for a height of 200, while 231 falls back to 32 above the bottom
    // edge. The last pair says which point of the panel sits on the anchor, as a fraction of its
    // size.
    const Case cases[] = {
        {"idle: top centre", {0, 0, 1920, 1080}, false, {PanelPlace::Top, {960, 24}, {0.5, 0}}},
        {"live, full area: nothing fits", {0, 0, 1920, 1080}, true, {PanelPlace::Fallback, {960, 1048}, {0.5, 1}}},
        {"live, most room on the left", {900, 0, 600, 1080}, true, {PanelPlace::Left, {16, 540}, {0, 0.5}}},
        {"live, equal sides: the later wins", {660, 0, 600, 1080}, true, {PanelPlace::Right, {1904, 540}, {1, 0.5}}},
        {"live, room below only", {0, 0, 1920, 800}, true, {PanelPlace::Below, {960, 1064}, {0.5, 1}}},
        {"live, above beats a narrow side", {1450, 300, 440, 247.5}, true, {PanelPlace::Left, {16, 540}, {0, 0.5}}},
        {"live, room exactly as needed", {0, 232, 1920, 848}, true, {PanelPlace::Above, {960, 16}, {0.5, 0}}},
        {"live, a point short", {0, 231, 1920, 849}, true, {PanelPlace::Fallback, {960, 1048}, {0.5, 1}}},
    };
    for (const Case& c : cases) EXPECT_EQ(panel_anchor(c.area, display, c.live, pw, ph), c.want) << c.what;
}

// The guide drawn in a headless window of the display's size.
class GuideFrames : public ::testing::Test {
protected:
    GuideFrames() : ui(ImVec2(1512, 982)), rec(ui.context()) {}

    // The closure keeps a reference to f, so f must outlive the frames run with it. Each frame
    // appends one action, which lets a test count frames as well as decisions.
    std::function<void()> draw(Framing& f, bool live) {
        return [this, &f, live] { actions.push_back(guide_during(kWindow, f, live)); };
    }

    // Clicks a button of the tools panel as the last frame traced it.
    void click(std::string_view label, Framing& f, bool live) {
        const ui::trace::Entry* e = rec.find(label);
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_NE(e, nullptr) << label;
        ui.click(e->centre(), draw(f, live));
    }

    // rec is built from the context of ui, so ui has to be declared first: members are initialised
    // in declaration order.
    vd_test::HeadlessUi ui;
    ui::trace::Recording rec;
    std::vector<GuideAction> actions;
};

TEST_F(GuideFrames, DraggingInsideMovesTheCrop) {
    Framing f = landscape(Crop{0.5, 0.5, 0.5});
    ui.frame(draw(f, false));
    // Starts at the centre of the window, which is also the area's. The half-size area has 378
    // free on either side, so a move of (100, 50) is not clamped.
    ui.drag(ImVec2(756, 491), ImVec2(856, 541), draw(f, false));
    EXPECT_NEAR(f.crop.center_x, 0.5 + 100.0 / 1512, 1e-6);
    EXPECT_NEAR(f.crop.center_y, 0.5 + 50.0 / 982, 1e-6);
    EXPECT_NEAR(f.crop.scale, 0.5, 1e-6);
    EXPECT_EQ(f.frame, Frame::Landscape);
}

TEST_F(GuideFrames, DraggingACornerResizesFromTheOppositeOne) {
    Framing f = landscape();
    ui.frame(draw(f, false));
    // The bottom-right corner of the full-width area, dragged in by (-100, -100).
    ui.drag(ImVec2(1505, 910), ImVec2(1405, 810), draw(f, false));
    // The start point (1505, 910) is within 12 of the corner (1512, 916.25) but past the move
    // region, which ends at (1500, 904.25). Only the distance dragged counts, so h is 850.5 -
    // 66.77 = 783.73. The left and top edges stay at 0 and 65.75, from which both centres follow.
    double h = 850.5 + (kA * -100 - 100) / (kA * kA + 1);
    EXPECT_NEAR(f.crop.scale, kA * h / 1512, 1e-4);
    EXPECT_NEAR(f.crop.center_x, kA * h / 2 / 1512, 1e-4);
    EXPECT_NEAR(f.crop.center_y, (65.75 + h / 2) / 982, 1e-4);
}

TEST_F(GuideFrames, DuringATakeTheCornersAreGrabbedOutsideTheArea) {
    Framing f = landscape(Crop{0.5, 0.5, 0.5});
    Rect area = area_in(kWindow, f);
    Point raw = corner_point(area, BottomRight, false);
    Point pushed = corner_point(area, BottomRight, true);
    ui.frame(draw(f, true));
    // The corner itself is past the pushed-out hit box and outside the move region.
    ui.drag(ImVec2(raw.x, raw.y), ImVec2(raw.x - 100, raw.y - 100), draw(f, true));
    // The crop has to be untouched here, also because area and pushed were computed from it and
    // are used for the second drag.
    EXPECT_EQ(f.crop, (Crop{0.5, 0.5, 0.5}));
    ui.drag(ImVec2(pushed.x, pushed.y), ImVec2(pushed.x - 100, pushed.y - 100), draw(f, true));
    double h = area.h + (kA * -100 - 100) / (kA * kA + 1);
    EXPECT_NEAR(f.crop.scale, kA * h / 1512, 1e-4);
}

TEST_F(GuideFrames, PanelTextsAndButtonsFollowTheTake) {
    Framing f = landscape(Crop{0.5, 0.5, 0.5});
    ui.frame(draw(f, false));
    using ui::trace::Entry;
    using ui::trace::Kind;
    // The whole list is compared, so order counts and an extra entry fails. It holds the last
    // frame only: the live list below does not begin with these entries.
    EXPECT_EQ(rec.entries(), (std::vector<Entry>{
                                 {Kind::Text, "Landscape 16:9 \u00b7 capture area"},
                                 {Kind::Text, "Drag inside to move. Drag a corner to resize."},
                                 {Kind::Button, "Reset"},
                                 {Kind::Button, "Cancel"},
                                 {Kind::Button, "Use this area"},
                             }));
    ui.frame(draw(f, true));
    EXPECT_EQ(rec.entries(), (std::vector<Entry>{
                                 {Kind::Text, "Landscape 16:9 \u00b7 capture area"},
                                 {Kind::Text, "This outline is what is being recorded."},
                                 {Kind::Text, "Drag inside to move. Drag a corner to resize."},
                                 {Kind::Text, "Lock the area, or press Enter, to use this screen again."},
                                 {Kind::Button, "Reset"},
                                 {Kind::Button, "Lock area"},
                             }));
    EXPECT_GT(live_panel_size(nullptr), 0);
}

TEST_F(GuideFrames, ButtonsDecideAndResetRestoresTheDefaultCrop) {
    Framing f = landscape(Crop{0.3, 0.4, 0.5});
    // An auto-sized panel takes its size on its first frames.
    ui.frame(draw(f, false));
    ui.frame(draw(f, false));
    // Drops the actions of the two settling frames so that the count below covers the click alone.
    actions.clear();
    click("Reset", f, false);
    EXPECT_EQ(f.crop, Crop{});
    // A click runs three frames. Reset changes the crop but decides nothing, so each of them
    // returns None.
    EXPECT_EQ(actions, (std::vector<GuideAction>(3, GuideAction::None)));

    struct Case {
        const char* button;
        bool live;
        GuideAction want;
    };
    const Case cases[] = {
        {"Use this area", false, GuideAction::Confirm},
        {"Cancel", false, GuideAction::Cancel},
        {"Lock area", true, GuideAction::Confirm},
    };
    for (const Case& c : cases) {
        // The panel's contents differ between idle and live, so it gets two frames to settle
        // before a button's position is used.
        ui.frame(draw(f, c.live));
        ui.frame(draw(f, c.live));
        actions.clear();
        click(c.button, f, c.live);
        // Decided on the frame the button is let go, and only then.
        EXPECT_EQ(actions, (std::vector<GuideAction>{GuideAction::None, GuideAction::None, c.want})) << c.button;
    }
}

TEST_F(GuideFrames, DraggingOnThePanelDoesNotMoveTheArea) {
    Framing f = landscape();
    ui.frame(draw(f, false));
    ui.frame(draw(f, false));
    const ui::trace::Entry* title = rec.find("Landscape 16:9 \u00b7 capture area");
    ASSERT_NE(title, nullptr);
    // The drag goes down because a full-width area can only move vertically, by up to 65.75. A
    // drag that leaked through sideways would go unnoticed.
    ui.drag(title->centre(), ImVec2(title->centre().x, title->centre().y + 200), draw(f, false));
    EXPECT_EQ(f.crop, Crop{});
}

// Without compositing the guide is a frame around the area: a band that
// holds the outline and reaches 12 points out, cut off at the display's edge.
TEST(GuideGeometry, TheFrameHoldsTheOutlineAndStaysOnTheDisplay) {
    const Rect half{378, 278.375, 756, 425.25};
    struct Case {
        const char* what;
        Rect area;
        bool live;
        std::array<Rect, 4> want;
    };
    // Bands come in the order left, right, top, bottom. Idle, each is 15 thick, 12 outside and 3
    // inside: the left one spans 366 to 381 around the edge at 378. Live, the inner 3 are gone. At
    // full width the side bands are cut to zero width but keep their place in the array.
    const Case cases[] = {
        {"idle: the outline inside the area is part of it",
         half,
         false,
         {Rect{366, 266.375, 15, 449.25}, Rect{1131, 266.375, 15, 449.25}, Rect{381, 266.375, 750, 15},
          Rect{381, 700.625, 750, 15}}},
        {"live: all of it outside the area",
         half,
         true,
         {Rect{366, 266.375, 12, 449.25}, Rect{1134, 266.375, 12, 449.25}, Rect{378, 266.375, 756, 12},
          Rect{378, 703.625, 756, 12}}},
        {"live, full width: nothing left beside the area",
         Rect{0, 65.75, 1512, 850.5},
         true,
         {Rect{0, 53.75, 0, 874.5}, Rect{1512, 53.75, 0, 874.5}, Rect{0, 53.75, 1512, 12},
          Rect{0, 916.25, 1512, 12}}},
    };
    for (const Case& c : cases) {
        auto got = frame_bands(c.area, kWindow, c.live);
        for (int i = 0; i < 4; ++i) expect_rect(got[i], c.want[i], c.what);
    }
}

TEST_F(GuideFrames, FramedTheFrameMovesTheAreaAndOnlyTheDrawnPartsAreSolid) {
    Framing f = landscape(Crop{0.5, 0.5, 0.5});
    // Overwritten on each frame, so it describes the last one drawn.
    GuideDrawn last;
    auto framed = [&] { last = guide_during(kWindow, f, false, GuideLook::framed); };
    ui.frame(framed);
    ui.frame(framed);

    // The inside is the desktop's: a drag there changes nothing.
    ui.drag(ImVec2(756, 491), ImVec2(856, 541), framed);
    EXPECT_EQ(f.crop, (Crop{0.5, 0.5, 0.5}));
    // The frame, left of the area, moves it.
    ui.drag(ImVec2(372, 491), ImVec2(472, 541), framed);
    EXPECT_NEAR(f.crop.center_x, 0.5 + 100.0 / 1512, 1e-6);
    EXPECT_NEAR(f.crop.center_y, 0.5 + 50.0 / 982, 1e-6);
    EXPECT_NEAR(f.crop.scale, 0.5, 1e-6);

    // Solid: the four bands, the four corners' reach and the tools panel,
    // which holds its texts; nothing inside the area.
    ui.frame(framed);
    // Four bands, four corners and one panel. The panel is last, which the check on back() relies
    // on.
    ASSERT_EQ(last.solid.size(), 9u);
    const Rect area = area_in(kWindow, f);
    auto inside = [](const Rect& r, ImVec2 p) { return p.x >= r.x && p.x <= r.x + r.w && p.y >= r.y && p.y <= r.y + r.h; };
    const ui::trace::Entry* title = rec.find("Landscape 16:9 \u00b7 capture area");
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(inside(last.solid.back(), title->centre()));
    const ImVec2 middle(float(area.x + area.w / 2), float(area.y + area.h / 2 + 60));
    for (const Rect& r : last.solid) EXPECT_FALSE(inside(r, middle));
    EXPECT_NE(rec.find("Drag the frame to move. Drag a corner to resize."), nullptr);
    EXPECT_EQ(rec.find("Drag inside to move. Drag a corner to resize."), nullptr);
}

}  // namespace
}  // namespace virodada::frame
