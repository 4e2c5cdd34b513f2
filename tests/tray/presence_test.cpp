/*
 * Checks that a copied Presence shares its flags and icon rectangle with the original, so that a
 * write through either is seen through the other.
 */
#include "tray/presence.hpp"

#include <gtest/gtest.h>

namespace {

using namespace virodada::tray;

TEST(Presence, CopiesShareFlagsAndTheIconRectangle) {
    Presence a;
    Presence b = a;
    EXPECT_FALSE(b.click_requested());
    EXPECT_FALSE(b.quit_requested());
    EXPECT_FALSE(b.icon_rect());

    a.click_requested() = true;
    a.set_icon_rect({10, 2, 24, 24});
    EXPECT_TRUE(b.click_requested().exchange(false));
    EXPECT_FALSE(a.click_requested());
    EXPECT_EQ(b.icon_rect(), (geometry::IconRect{10, 2, 24, 24}));
    // Taking empties the shared rectangle, so both reads through a find nothing.
    EXPECT_EQ(b.take_icon_rect(), (geometry::IconRect{10, 2, 24, 24}));
    EXPECT_FALSE(a.icon_rect());
    EXPECT_FALSE(a.take_icon_rect());
}

}  // namespace
