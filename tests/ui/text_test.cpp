/*
 * Checks two functions that shorten text for display, one for display labels and one for file
 * paths, against tables of input and expected output. The path function also depends on HOME,
 * which is set anew for each case.
 */
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "ui/text.hpp"

namespace virodada::ui {
namespace {

TEST(ShortDisplay, KeepsTheFirstTwoParts) {
    struct Case {
        std::string label;
        std::string shown;
    };
    // The label is cut at the second middle dot that has blanks around it, so four parts a, b, c
    // and d leave a and b.
    const Case cases[] = {
        {"Display 1", "Display 1"},
        {"Display 1 \u00b7 1920\u00d71080", "Display 1 \u00b7 1920\u00d71080"},
        {"Display 1 \u00b7 1920\u00d71080 \u00b7 primary", "Display 1 \u00b7 1920\u00d71080"},
        {"a \u00b7 b \u00b7 c \u00b7 d", "a \u00b7 b"},
        {"a\u00b7b", "a\u00b7b"},  // no blanks around the dot: not a separator
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(short_display(c.label), c.shown) << c.label;
}

TEST(PathLine, ShortensTheHomeFolder) {
    struct Case {
        const char* home;  // null: unset
        std::string path;
        std::string shown;
    };
    // The home folder matches by whole path parts: /home/adam begins with the letters of /home/ada
    // and still stays as it is. An invalid UTF-8 byte is shown as U+FFFD.
    const Case cases[] = {
        {"/home/ada", "/home/ada", "~"},
        {"/home/ada/", "/home/ada", "~"},
        {"/home/ada", "/home/ada/Movies/Recordings", "~/Movies/Recordings"},
        {"/home/ada", "/home/adam/Movies", "/home/adam/Movies"},
        {"/home/ada", "/srv/take.mp4", "/srv/take.mp4"},
        {"/home/ada", "relative/take.mp4", "relative/take.mp4"},
        {nullptr, "/home/ada/Movies/Recordings", "/home/ada/Movies/Recordings"},
        {"/home/ada", "/home/ada/bad\xff.mp4", "~/bad\ufffd.mp4"},
    };
    for (const Case& c : cases) {
        // Set for one pass of the loop; nullopt stands for an unset HOME.
        vd_test::ScopedEnv home("HOME", c.home ? std::optional<std::string>(c.home) : std::nullopt);
        EXPECT_EQ(path_line(c.path), c.shown) << (c.home ? c.home : "(unset)") << " " << c.path;
    }
}

}  // namespace
}  // namespace virodada::ui
