/*
 * Samples single pixels of the two tray icons at named spots and checks that the idle one shows an
 * opaque camera on a clear background, while only the recording one shows red, at its dot.
 */
#include "tray/icons.hpp"

#include <gtest/gtest.h>

namespace {

using namespace virodada::tray;

struct Px {
    int r, g, b, a;
};

// Rows are packed without padding, four bytes a pixel: (27, 5) in an icon 32 wide starts at byte
// (5 * 32 + 27) * 4 = 748.
Px at(const Icon& icon, int x, int y) {
    const uint8_t* p = &icon.rgba[(y * icon.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

TEST(TrayIcons, DrawTheCameraGlyphAndTheRecordingDot) {
    const Icon idle = idle_icon(), rec = recording_icon();
    for (const Icon* icon : {&idle, &rec}) {
        ASSERT_EQ(icon->width, 32);
        ASSERT_EQ(icon->height, 32);
        ASSERT_EQ(icon->rgba.size(), 32u * 32 * 4);
    }
    struct Case {
        const char* where;
        int x, y;
        bool idle_opaque, rec_red;
    };
    const Case cases[] = {
        {"corner", 0, 31, false, false},
        {"body", 6, 22, true, false},
        {"lens centre", 16, 18, true, false},
        {"viewfinder bump", 16, 8, true, false},
        {"above the bump", 16, 3, false, false},
        {"recording dot", 27, 5, false, true},
    };
    for (const auto& c : cases) {
        const Px i = at(idle, c.x, c.y), r = at(rec, c.x, c.y);
        EXPECT_EQ(i.a == 255, c.idle_opaque) << c.where;
        // With the check above, this rules out half-transparent pixels: alpha must be exactly 255
        // or exactly 0.
        EXPECT_EQ(i.a == 0, !c.idle_opaque) << c.where;
        EXPECT_EQ(r.a == 255 && r.r > 200 && r.g < 80 && r.b < 80, c.rec_red) << c.where;
    }
    // The lens ring is drawn dark on the light body, so the glyph reads as a camera.
    EXPECT_LT(at(idle, 20, 18).r, 100);
    EXPECT_GT(at(idle, 6, 22).r, 200);
}

}  // namespace
