/*
 * Runs a table of window owners and titles through is_excluded_window. A window owned by the app
 * is excluded whatever its title, bar the camera one; with another or no owner, the title alone
 * decides.
 */
#include <gtest/gtest.h>

#include "chrome/chrome.hpp"

using virodada::chrome::is_excluded_window;

TEST(Chrome, OwnWindowsAreLeftOutExceptTheCameraBubble) {
    struct Case {
        // Either may be missing, even both at once, which must not exclude the window.
        std::optional<std::string_view> owner, title;
        bool excluded;
    };
    const std::string_view app = "com.velmora.virodada";
    const Case cases[] = {
        {app, "Virodada camera", false},
        {std::nullopt, "Virodada camera", false},
        {app, "Virodada recording", true},
        {"org.other.app", "Virodada recording", true},  // the same program under another identity
        {std::nullopt, "Virodada capture area", true},
        {std::nullopt, "Virodada capture boundary", true},
        {std::nullopt, "Virodada \u2014 Advanced settings", true},
        {std::nullopt, "Virodada - Advanced settings", false},  // a plain hyphen is someone else's
        {app, "Virodada", true},
        {app, std::nullopt, true},
        {"org.other.app", "Virodada", false},
        {"org.other.app", std::nullopt, false},
        {std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        // Prints the failing pair, with - for a missing part, as every row shares this line.
        EXPECT_EQ(is_excluded_window(c.owner, c.title), c.excluded)
            << (c.owner ? *c.owner : "-") << " / " << (c.title ? *c.title : "-");
    }
}
