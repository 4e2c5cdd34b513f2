// Ordering, primary and labels through injected display lists (Xvfb shows
// one monitor), and the real list of the test X server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "displays/displays.hpp"
#include "xtest/x_windows.hpp"

using namespace virodada::displays;

namespace {

// The bounds start at the origin in points, and the pixel size is the point size times scale, cut
// to whole numbers: 1512 by 982 at scale 2 gives 3024 by 1964. With an empty name the label falls
// back to the id.
RawDisplay raw(std::string id, float w, float h, bool primary, float scale = 1, std::string name = "") {
    return {std::move(id), 0, 0, w, h, uint32_t(w * scale), uint32_t(h * scale), primary, std::move(name)};
}

std::vector<std::string> ids(const std::vector<Display>& l) {
    std::vector<std::string> out;
    for (auto& d : l) out.push_back(d.id);
    return out;
}

}  // namespace

TEST(Displays, OrderPrimaryAndLabels) {
    struct Case {
        const char* name;
        std::vector<RawDisplay> in;
        std::vector<std::string> order;
        std::vector<std::string> labels;
    };
    // With no display marked primary the ids compare as text, so "10" comes before "2" because '1'
    // sorts before '2', and the first in that order takes the primary mark.
    const Case cases[] = {
        {"main display first",
         {raw("1", 1920, 1080, false), raw("2", 1280, 720, true)},
         {"2", "1"},
         {"Display 2 \u00b7 1280\u00d7720 \u00b7 primary", "Display 1 \u00b7 1920\u00d71080"}},
        {"no main display: byte order, first becomes primary",
         {raw("2", 800, 600, false), raw("10", 1024, 768, false)},
         {"10", "2"},
         {"Display 10 \u00b7 1024\u00d7768 \u00b7 primary", "Display 2 \u00b7 800\u00d7600"}},
        {"labels carry pixel sizes",
         {raw("5", 1512, 982, true, 2)},
         {"5"},
         {"Display 5 \u00b7 3024\u00d71964 \u00b7 primary"}},
        // Named as the desktop names them, by connector or the monitor's
        // name, never by the output's X id; the id stays what settings keep.
        {"by the output's connector",
         {raw("60", 1920, 1080, false, 1, "HDMI-A-1"), raw("61", 2560, 1440, true, 1, "DP-1")},
         {"61", "60"},
         {"Display \u00b7 DP-1 \u00b7 2560\u00d71440 \u00b7 primary", "Display \u00b7 HDMI-A-1 \u00b7 1920\u00d71080"}},
        {"empty", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto l = from_raw(c.in);
        EXPECT_EQ(ids(l), c.order);
        // Fatal on a mismatch, since the loop below indexes c.labels by positions in l.
        ASSERT_EQ(l.size(), c.labels.size());
        int primaries = 0;
        for (size_t i = 0; i < l.size(); ++i) {
            EXPECT_EQ(l[i].label, c.labels[i]);
            primaries += l[i].primary;
        }
        EXPECT_EQ(primaries, l.empty() ? 0 : 1);
    }
}

TEST(Displays, ScaleIsLabelledWidthOverPointWidth) {
    // Display 1 measures 3024 / 1512 = 2. Dividing for display 2 would give 640 / 1 = 640, so a
    // width of one point falls back to 1 instead.
    auto l = from_raw({raw("1", 1512, 982, true, 2), {"2", 0, 0, 1, 1, 640, 480, false}});
    EXPECT_FLOAT_EQ(l[0].scale, 2.0f);
    EXPECT_FLOAT_EQ(l[1].scale, 1.0f);  // bounds width not above 1
}

TEST(Displays, LabelThatSaysPrimaryIsNotMarkedTwice) {
    // finish() gets a ready Display here, not a RawDisplay, so a label already worded by its
    // source passes through; the suffix is left off because the text already says primary.
    Display d;
    d.id = "3";
    d.label = "Display 3 (primary)";
    d.primary = true;
    auto l = finish({d});
    EXPECT_EQ(l[0].label, "Display 3 (primary)");
}

TEST(Displays, MetricsParseTheIdStrictly) {
    std::vector<RawDisplay> list = {{"5", 10, 20, 1512, 982, 3024, 1964, true}};
    // The id is matched as a number, so "+5" finds display 5, while the answer repeats the id as
    // it was asked.
    auto m = metrics_for("+5", list);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["id"], "+5");
    EXPECT_EQ((*m)["points"]["x"], 10.0);
    EXPECT_EQ((*m)["points"]["width"], 1512.0);
    EXPECT_EQ((*m)["pixels"]["width"], 3024);
    EXPECT_EQ((*m)["scale"], 2.0);
    // 4294967296 is 2^32, one more than an unsigned 32-bit id can hold.
    for (const char* bad : {"5x", "", "+", "-", "-5", "4294967296", " 5"}) {
        EXPECT_FALSE(metrics_for(bad, list)) << bad;
    }
    // The largest 32-bit id parses, so an answer still comes back though the list has no such
    // display.
    auto max = metrics_for("4294967295", list);
    ASSERT_TRUE(max);
    EXPECT_EQ((*max)["scale"], 0.0);  // no such display measures 0
}

TEST(Displays, TheTestScreenIsListedAsOnePrimaryDisplay) {
    VD_REQUIRE_DISPLAY();
    auto l = list();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_TRUE(l[0].primary);
    // Xvfb names its one output "screen", as xrandr shows it.
    EXPECT_EQ(l[0].label, fmt::format("Display \u00b7 screen \u00b7 {}\u00d7{} \u00b7 primary", int(l[0].width),
                                      int(l[0].height)));
    // Looks the display up again by the id that list() gave. Its pixel width equals the listed
    // width, so this screen has scale 1.
    auto m = metrics_for_id(l[0].id);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["pixels"]["width"], int(l[0].width));
}
