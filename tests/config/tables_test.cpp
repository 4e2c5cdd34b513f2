// The settings tables other areas own: their defaults and the behaviour that
// already belongs to the record.

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace virodada {
namespace {

using stream::settings::Platform;
using stream::settings::StreamSettings;

// The settings are read straight from defaults(), with no file or environment involved, so a
// changed default shows up here first.
TEST(StreamSettings, Defaults) {
    StreamSettings s = StreamSettings::defaults();
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.platform, Platform::YouTube);
    EXPECT_EQ(s.ingest_url, "rtmps://a.rtmps.youtube.com/live2");
    EXPECT_EQ(s.bitrate_kbps, 4500u);
    EXPECT_EQ(s.max_height, 1080u);
    EXPECT_EQ(s.on_pause, stream::settings::PausePolicy::Hold);
}

// YouTube and Twitch put their own URL in place of the old one. Kick and Custom have none to
// offer: they empty the field when its trimmed text equals a built-in default, and otherwise leave
// it byte for byte. So two spaces, the Twitch URL, a tab and a newline become empty, while the
// YouTube URL with "/x" after it counts as typed and stays.
TEST(StreamSettings, ChooseAdjustsTheServerUrl) {
    struct Case {
        const char* what;
        std::string url_before;
        Platform choice;
        std::string url_after;
    };
    // Held as std::string so that the table can add spaces and suffixes to them with +.
    const std::string yt(stream::settings::kYouTubeIngestUrl);
    const std::string tw(stream::settings::kTwitchIngestUrl);
    const Case cases[] = {
        {"YouTube replaces a typed URL", "rtmp://host/app", Platform::YouTube, yt},
        {"Twitch replaces YouTube's", yt, Platform::Twitch, tw},
        {"Kick drops YouTube's default", yt, Platform::Kick, ""},
        {"Kick drops a spaced default", "  " + tw + "\t\n", Platform::Kick, ""},
        {"Unicode spaces are trimmed too", "\xc2\xa0" + yt + "\xe3\x80\x80", Platform::Custom, ""},
        {"custom keeps a typed URL", "rtmp://host/app", Platform::Custom, "rtmp://host/app"},
        {"custom keeps it untrimmed", " rtmp://host/app ", Platform::Custom, " rtmp://host/app "},
        {"a default with a suffix is typed", yt + "/x", Platform::Kick, yt + "/x"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // A fresh record for each case, so that no platform or URL carries over from the case
        // before.
        StreamSettings s;
        s.ingest_url = tc.url_before;
        s.choose(tc.choice);
        EXPECT_EQ(s.platform, tc.choice);
        EXPECT_EQ(s.ingest_url, tc.url_after);
    }
}

TEST(Shortcuts, DefaultsInSlotOrder) {
    hotkeys::Shortcuts s = hotkeys::Shortcuts::defaults();
    EXPECT_EQ(s.record, "ctrl+shift+r");
    EXPECT_EQ(s.stop, "ctrl+shift+s");
    EXPECT_EQ(s.pause, "ctrl+shift+p");
    EXPECT_EQ(s.display_prev, "super+shift+bracketleft");
    EXPECT_EQ(s.display_next, "super+shift+bracketright");
}

// Each unequal line changes one field of a, so a comparison that left that field out would fail on
// exactly that line.
TEST(Machine, EqualOnlyWhenAllFourFieldsAre) {
    const config::Machine a{"a", "u@a", {}, {}};
    EXPECT_EQ(a, (config::Machine{"a", "u@a", {}, {}}));
    EXPECT_NE(a, (config::Machine{"a", "u@a", "", {}}));  // an empty value is not an absent one
    EXPECT_NE(a, (config::Machine{"a", "u@a", {}, "ff"}));
    EXPECT_NE(a, (config::Machine{"a", "u@b", {}, {}}));
    EXPECT_NE(a, (config::Machine{"b", "u@a", {}, {}}));
}

}  // namespace
}  // namespace virodada
