/*
 * Runs the tray item against the test host on a private session bus and checks both directions:
 * what the item publishes, and what clicks and menu choices do to the shared Presence. The tests
 * set the session flags directly, call update(), and read the item back through the host. Clicks
 * and choices travel the other way, and they too take effect in update(), not when the host's call
 * returns. The Keeper tests call ensure() again and again, as a frame loop would, while the
 * watcher is absent, comes, goes and comes back.
 */
#include "tray/linux/tray.hpp"

#include <gtest/gtest.h>

#include "tray_host.hpp"
#include "tray/icons.hpp"

namespace {

namespace fs = std::filesystem;
using namespace virodada;
using vd_test::wait_until;

// The icon as the bus carries it: ARGB in network byte order, as hex.
std::string argb_hex(const tray::Icon& icon) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < icon.rgba.size(); i += 4) {
        // Offsets 3, 0, 1, 2 pick alpha, red, green, blue out of RGBA, so the bytes 255, 0, 0, 255
        // (opaque red) become "ffff0000".
        for (size_t k : {3, 0, 1, 2}) {
            out += digits[icon.rgba[i + k] >> 4];
            out += digits[icon.rgba[i + k] & 15];
        }
    }
    return out;
}

// The order of the members matters: config reads the path of tmp, and flags is built from
// recording and paused. Writing through those two pointers is how a test changes the session the
// tray sees.
struct Fixture : ::testing::Test {
    vd_test::TempDir tmp;
    vd_test::ScopedEnv config{"VIRODADA_CONFIG_DIR", tmp.path().string()};
    vd_test::SessionBus bus;
    std::shared_ptr<std::atomic<bool>> recording = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
    tray::linux::SessionFlags flags{recording, paused};
    tray::Presence presence;

    // A last recording that exists, in the settings file the tray reads.
    fs::path last_recording() {
        const fs::path video = tmp / "rec" / "video.mp4";
        fs::create_directories(video.parent_path());
        vd_test::write_file(video, "");
        // The paths go into TOML basic strings unescaped, so they must hold no quote or backslash.
        vd_test::write_file(tmp / "config.toml",
                            "out_dir = \"" + tmp.path().string() + "\"\nlast_file = \"" + video.string() + "\"\n");
        return video;
    }

    // The ASSERT macros cannot be used in a function that returns a value, so a failure is
    // recorded here and the empty optional lets the caller's ASSERT_TRUE end the test.
    std::optional<tray::linux::Tray> spawn() {
        auto t = tray::linux::Tray::spawn(flags, presence);
        if (!t) {
            ADD_FAILURE() << t.error().to_string();
            return std::nullopt;
        }
        return std::move(*t);
    }
};

using TrayItem = Fixture;

TEST_F(TrayItem, RegistersWithTheWatcherAndReadsBack) {
    // The host comes first because the item registers while it is spawned: items() must list it
    // without an update() in between.
    vd_test::TrayHost host(bus, tmp / "host");
    auto spawned = spawn();
    ASSERT_TRUE(spawned);
    auto& tray = *spawned;
    ASSERT_EQ(host.items(), std::vector<std::string>{tray.bus_name()});

    auto item = host.describe(tray.bus_name());
    EXPECT_EQ(item["Id"], "virodada");
    EXPECT_EQ(item["Title"], "Virodada");
    EXPECT_EQ(item["Status"], "Active");
    EXPECT_EQ(item["Category"], "ApplicationStatus");
    EXPECT_EQ(item["ItemIsMenu"], false);
    EXPECT_EQ(item["ToolTip"]["title"], "Virodada");
    // An entry is width, height and pixels. Asserting the count first keeps the [0] lookups below
    // from reading an entry that does not exist.
    ASSERT_EQ(item["IconPixmap"].size(), 1u);
    EXPECT_EQ(item["IconPixmap"][0][0], 32);
    EXPECT_EQ(item["IconPixmap"][0][1], 32);
    EXPECT_EQ(item["IconPixmap"][0][2], argb_hex(tray::idle_icon()));
    // No last recording in the settings yet.
    EXPECT_EQ(item["menu"], nlohmann::json::parse(R"([
        {"id": 1, "label": "Open last recording", "enabled": false},
        {"id": 2, "label": "Quit Virodada", "enabled": true}])"));
}

TEST_F(TrayItem, IconAndTooltipFollowTheSession) {
    vd_test::TrayHost host(bus, tmp / "host");
    auto spawned = spawn();
    ASSERT_TRUE(spawned);
    auto& tray = *spawned;
    struct Case {
        bool recording, paused;
        const char* tooltip;
        tray::Icon icon;
    };
    // One tray goes through the rows in turn, so the last one also checks the return to the idle
    // look. Pausing changes the tooltip but keeps the recording icon.
    const Case cases[] = {
        {true, false, "Virodada — recording", tray::recording_icon()},
        {true, true, "Virodada — paused", tray::recording_icon()},
        {false, false, "Virodada", tray::idle_icon()},
    };
    for (const auto& c : cases) {
        *recording = c.recording;
        *paused = c.paused;
        tray.update();
        auto item = host.describe(tray.bus_name());
        EXPECT_EQ(item["ToolTip"]["title"], c.tooltip);
        EXPECT_EQ(item["IconPixmap"][0][2], argb_hex(c.icon)) << c.tooltip;
    }
}

TEST_F(TrayItem, ALeftClickReachesThePresenceExceptWhileRecording) {
    vd_test::TrayHost host(bus, tmp / "host");
    auto spawned = spawn();
    ASSERT_TRUE(spawned);
    auto& tray = *spawned;
    // The host's call returns once the item has taken the click.
    host.activate(tray.bus_name(), 1500, 4);
    EXPECT_FALSE(presence.click_requested());
    tray.update();
    // The exchange lowers the flag again, so that the check after the second click starts from
    // false.
    EXPECT_TRUE(presence.click_requested().exchange(false));
    // The click's point becomes a rectangle of one by one at the same place.
    EXPECT_EQ(presence.icon_rect(), (tray::geometry::IconRect{1500, 4, 1, 1}));
    // Left in place, this rectangle would fail the check below that a click while recording sets
    // none.
    presence.take_icon_rect();

    *recording = true;
    host.activate(tray.bus_name(), 10, 10);
    tray.update();
    EXPECT_FALSE(presence.click_requested());
    EXPECT_FALSE(presence.icon_rect());
    // The click was dropped, not kept for later.
    *recording = false;
    // A click that had been kept would come out in this update, now that nothing is recording.
    tray.update();
    EXPECT_FALSE(presence.click_requested());
}

TEST_F(TrayItem, QuitFromTheMenuRaisesTheQuitFlag) {
    vd_test::TrayHost host(bus, tmp / "host");
    auto spawned = spawn();
    ASSERT_TRUE(spawned);
    auto& tray = *spawned;
    host.choose(tray.bus_name(), "Quit Virodada");
    EXPECT_FALSE(presence.quit_requested());
    tray.update();
    EXPECT_TRUE(presence.quit_requested());
    // A choice from the menu must not count as a click on the icon.
    EXPECT_FALSE(presence.click_requested());
}

TEST_F(TrayItem, OpenLastRecordingIsEnabledWhileTheFileExists) {
    vd_test::TrayHost host(bus, tmp / "host");
    const fs::path video = last_recording();
    auto spawned = spawn();
    ASSERT_TRUE(spawned);
    auto& tray = *spawned;
    // Each call describes the item afresh, so it sees the state after the latest update(); entry 0
    // is "Open last recording".
    auto enabled = [&] { return host.describe(tray.bus_name())["menu"][0]["enabled"]; };
    tray.update();
    EXPECT_EQ(enabled(), true);
    fs::remove(video);
    tray.update();
    EXPECT_EQ(enabled(), false);
}

// A chosen "Open last recording" that cannot open the file hands the reason
// back, for the window to say; nothing chosen, nothing failed.
TEST_F(TrayItem, OpenLastRecordingWithoutTheOpenerFails) {
    vd_test::TrayHost host(bus, tmp / "host");
    last_recording();
    fs::create_directories(tmp / "no-programs");
    // With an empty directory as the whole PATH, xdg-open is not found even on a machine that has
    // it.
    vd_test::ScopedEnv path("PATH", (tmp / "no-programs").string());
    auto spawned = spawn();
    ASSERT_TRUE(spawned);
    auto& tray = *spawned;
    // Nothing is chosen yet, so this update must succeed; the failure below then comes from the
    // choice.
    EXPECT_TRUE(tray.update());
    host.choose(tray.bus_name(), "Open last recording");
    auto done = tray.update();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "xdg-open is not installed (package xdg-utils)");
    EXPECT_TRUE(tray.update()) << "said once";
}

using TrayKeeper = Fixture;

TEST_F(TrayKeeper, AMissingWatcherIsReportedOnceAndALaterOneGetsTheItem) {
    std::vector<std::string> lines;
    // The callback holds a reference to lines, so lines is declared first and outlives the keeper.
    tray::linux::Keeper keeper([&](const std::string& line) { lines.push_back(line); });
    for (int frame = 0; frame < 20; ++frame) EXPECT_EQ(keeper.ensure(flags, presence), nullptr);
    EXPECT_EQ(lines, std::vector<std::string>{"virodada: tray item: no StatusNotifierWatcher on the session bus"});

    {
        // Each host has a directory of its own, so the first one's "ready" cannot be taken for the
        // second's.
        vd_test::TrayHost host(bus, tmp / "host1");
        tray::linux::Tray* tray = nullptr;
        ASSERT_TRUE(wait_until([&] { return (tray = keeper.ensure(flags, presence)) != nullptr; }));
        EXPECT_EQ(host.items(), std::vector<std::string>{tray->bus_name()});
        host.stop();
        // Without a watcher the item is gone, and the panel rules for no item apply.
        ASSERT_TRUE(wait_until([&] { return keeper.ensure(flags, presence) == nullptr; }));
    }
    // A watcher that comes back gets the item again, without a word printed.
    vd_test::TrayHost host(bus, tmp / "host2");
    tray::linux::Tray* tray = nullptr;
    ASSERT_TRUE(wait_until([&] { return (tray = keeper.ensure(flags, presence)) != nullptr; }));
    EXPECT_EQ(host.items(), std::vector<std::string>{tray->bus_name()});
    // Still the one line from the start: neither losing the first watcher nor finding the second
    // added another.
    EXPECT_EQ(lines.size(), 1u);
}

TEST(TrayKeeperWithoutBus, IsReportedOnce) {
    vd_test::TempDir tmp;
    // Nothing listens at this path, so connecting fails, unlike the test above, where the bus is
    // there and only the watcher is missing.
    vd_test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "no-bus").string());
    std::vector<std::string> lines;
    tray::linux::Keeper keeper([&](const std::string& line) { lines.push_back(line); });
    tray::Presence presence;
    for (int frame = 0; frame < 5; ++frame) EXPECT_EQ(keeper.ensure({}, presence), nullptr);
    ASSERT_EQ(lines.size(), 1u);
    // rfind from position 0 is a prefix test; the rest of the line is the reason for the failure,
    // which is not pinned down here.
    EXPECT_EQ(lines[0].rfind("virodada: tray item: connect to the session bus: ", 0), 0u) << lines[0];
}

}  // namespace
