// The program's windows keep still under the user's hands, on a private X
// server with openbox: a search that hides the selected recording leaves
// nothing to act on and the panel's height as it was; a real take's outcome
// is said below the Record tab's cards without moving them; and Escape with
// a drop-down open closes the drop-down, not the settings window. What the
// windows drew is read from the widget trace the program under test
// writes, their size from the window manager's own geometry.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/panel_trace.hpp"
#include "main/program_under_test.hpp"
#include "recordings/bundle.hpp"
#include "testing/child_process.hpp"
#include "testing/desktop.hpp"
#include "testing/saved_take.hpp"
#include "testing/session_bus.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace panel = vd_test::panel;
using namespace std::chrono_literals;

class StillWindows : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test sound server: run under scripts/test";
        ASSERT_FALSE(desk.failure()) << *desk.failure();
    }

    void write_settings(const std::string& extra = "") { vd_test::program::write_settings(tmp.path(), extra); }

    fs::path library() const { return tmp.path() / "library"; }
    fs::path config() const { return tmp.path() / "config" / "config.toml"; }
    fs::path panel_file() const { return tmp.path() / "panel.txt"; }
    fs::path settings_file() const { return tmp.path() / "settings.txt"; }

    fs::path hud_file() const { return tmp.path() / "hud.txt"; }

    std::unique_ptr<vd_test::Child> start(std::vector<std::string> more = {}) {
        more.push_back("VD_TEST_SETTINGS_TRACE=" + settings_file().string());
        more.push_back("VD_TEST_HUD_TRACE=" + hud_file().string());
        return vd_test::program::start(tmp.path(), panel_file(), more);
    }

    // A bundle whose video was last written `age` ago, so the list's order
    // is known.
    void bundle(const std::string& name, std::chrono::seconds age) {
        const fs::path dir = library() / name;
        fs::create_directories(dir);
        const auto at = std::chrono::system_clock::now() - age;
        ASSERT_TRUE(virodada::recordings::initialize_at(dir, "video.mp4", at).has_value()) << name;
        vd_test::write_file(dir / "video.mp4", "not really a video");
        fs::last_write_time(dir / "video.mp4", std::chrono::file_clock::from_sys(at));
    }

    static std::optional<vd_test::WindowPlace> place(const char* pattern) {
        return vd_test::visible_window_place(pattern);
    }
    static void keys(const char* chord) { ASSERT_TRUE(vd_test::Desktop::xdotool({"key", chord})) << chord; }

    static void end(std::unique_ptr<vd_test::Child> app) {
        ::kill(app->pid(), SIGTERM);
        auto ended = app->wait();
        EXPECT_EQ(ended.status, 0) << ended.err;
    }

    // A screen on which the panel holds the Record tab's cards whole but
    // grows to its largest, 80 points short of the screen, before it holds
    // all a take has to say below them.
    static constexpr int kScreenHeight = 790;
    vd_test::Desktop desk{vd_test::Desktop::Options{.window_manager = true, .width = 1280, .height = kScreenHeight}};
    vd_test::TempDir tmp;
};

// The rows the panel's last frame listed, and which of them is selected.
struct Rows {
    std::vector<std::string> names;
    std::optional<std::string> selected;
};
Rows rows(const fs::path& file, const std::vector<std::string>& among) {
    Rows out;
    for (const auto& w : panel::read(file)) {
        if (w.kind != "choice" || std::find(among.begin(), among.end(), w.label) == among.end()) continue;
        out.names.push_back(w.label);
        if (w.selected) out.selected = w.label;
    }
    return out;
}

// Typing a search, one key at a time: once the search hides the selected
// recording, nothing is selected and Rename, Open video and Folder are
// disabled; the panel's window keeps its height all along; a row of the
// matches is chosen as ever.
TEST_F(StillWindows, ASearchThatHidesTheSelectionClearsItAndThePanelKeepsItsHeight) {
    const std::vector<std::string> names = {"Standup", "Product demo", "Design review"};
    for (size_t i = 0; i < names.size(); ++i) bundle(names[i], std::chrono::minutes(i + 1));
    write_settings();
    auto app = start();
    panel::click(panel_file(), "Recordings");
    ASSERT_TRUE(vd_test::wait_until(
        [&] {
            auto r = rows(panel_file(), names);
            auto open = panel::find(panel_file(), "Open video");
            return r.names == names && r.selected == "Standup" && open && open->enabled;
        },
        60s))
        << "the newest recording is not selected:\n" << vd_test::read_file(panel_file());
    std::optional<vd_test::WindowPlace> before;
    ASSERT_TRUE(vd_test::wait_until([&] { return (before = place("^Virodada$")) && before->height > 0; }, 10s));
    const auto field = panel::find(panel_file(), "Search recordings");
    ASSERT_TRUE(field);
    const auto rename_at = panel::find(panel_file(), "Rename");
    ASSERT_TRUE(rename_at);

    // Every height the window manager gave the panel while the test looked.
    std::vector<int> heights;
    auto watch = [&] {
        if (auto now = place("^Virodada$"); now && (heights.empty() || heights.back() != now->height))
            heights.push_back(now->height);
    };
    panel::click(panel_file(), "Search recordings");
    struct Key {
        const char* key;
        std::vector<std::string> shown;
        std::optional<std::string> selected;
    } typed[] = {
        {"d", names, "Standup"},
        {"e", {"Product demo", "Design review"}, std::nullopt},
        {"m", {"Product demo"}, std::nullopt},
        {"o", {"Product demo"}, std::nullopt},
    };
    for (const auto& k : typed) {
        SCOPED_TRACE(std::string("after typing ") + k.key);
        keys(k.key);
        Rows r;
        ASSERT_TRUE(vd_test::wait_until(
            [&] {
                watch();
                r = rows(panel_file(), names);
                return r.names == k.shown;
            },
            20s))
            << vd_test::read_file(panel_file());
        EXPECT_EQ(r.selected, k.selected);
        for (const char* label : {"Rename", "Open video", "Folder"}) {
            const auto w = panel::find(panel_file(), label);
            ASSERT_TRUE(w) << label;
            if (!k.selected) {
                EXPECT_FALSE(w->enabled) << label << " acts on a recording the list hides";
            }
        }
        EXPECT_EQ(panel::find(panel_file(), "Rename")->y, rename_at->y) << "the selected recording's buttons moved";
    }
    // A size the last frame asked for is carried out by the window manager
    // in its own time: it is given a second to show.
    vd_test::wait_until(
        [&] {
            watch();
            return heights.size() > 1;
        },
        1s);
    EXPECT_EQ(heights, std::vector<int>{before->height}) << "the panel's heights while typing";
    const std::string settings = vd_test::read_file(config());
    EXPECT_EQ(settings.find("last_file"), std::string::npos) << "the settings file keeps a hidden selection:\n" << settings;

    panel::click(panel_file(), "Product demo");
    EXPECT_TRUE(vd_test::wait_until(
        [&] {
            auto open = panel::find(panel_file(), "Open video");
            return rows(panel_file(), names).selected == "Product demo" && open && open->enabled;
        },
        20s))
        << vd_test::read_file(panel_file());
    end(std::move(app));
}

// A real take that records without the microphone it was asked for and
// was to stream where no key store answers: the bar says, in the app's
// words, that the take is not streamed (never that a stream stopped); the
// panel comes back with "Recording saved", why the microphone is missing
// and what became of the stream, below the Capture and Audio cards, whose
// controls are where they were before the take; the notices take no room
// of the cards' scroll area.
TEST_F(StillWindows, ATakesOutcomeMovesNoControlOfTheRecordTab) {
    write_settings("mic = true\nmic_id = \"vd_unplugged\"\n[stream]\nenabled = true\n");
    vd_test::SessionBus bus(false);
    auto app = start({"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
    const std::vector<std::string> controls = {"Screen", "Camera only", "Microphone", "Computer audio",
                                               "Sound from apps and videos"};
    auto places = [&] {
        std::map<std::string, std::pair<int, int>> out;
        for (const auto& label : controls)
            if (auto w = panel::find(panel_file(), label)) out[label] = {w->x, w->y};
        return out;
    };
    std::map<std::string, std::pair<int, int>> before;
    ASSERT_TRUE(vd_test::wait_until([&] { return (before = places()).size() == controls.size(); }, 60s))
        << vd_test::read_file(panel_file());
    ASSERT_TRUE(vd_test::wait_until([] { return place("^Virodada$").has_value(); }, 60s));
    const auto area = panel::find(panel_file(), "record-setup");
    ASSERT_TRUE(area) << vd_test::read_file(panel_file());

    keys("ctrl+shift+r");
    ASSERT_TRUE(vd_test::wait_until([] { return place("^Virodada recording$").has_value(); }, 60s))
        << "the take did not start recording";
    const std::string not_streaming =
        "Not streaming: the stream key could not be read: no key store answered; start a Secret Service such as "
        "GNOME Keyring or KWallet. The recording continues.";
    EXPECT_TRUE(vd_test::wait_until([&] { return panel::find(hud_file(), not_streaming).has_value(); }, 30s))
        << vd_test::read_file(hud_file());
    const std::string bar = vd_test::read_file(hud_file());
    EXPECT_EQ(bar.find("Stream stopped"), std::string::npos) << bar;
    EXPECT_EQ(bar.find("GDBus"), std::string::npos) << bar;
    keys("ctrl+shift+s");
    ASSERT_TRUE(vd_test::wait_until([&] { return vd_test::saved_video(library()) && place("^Virodada$"); }, 90s))
        << "no saved take";

    std::optional<panel::Widget> saved, without;
    ASSERT_TRUE(vd_test::wait_until(
        [&] {
            saved = panel::find(panel_file(), "Recording saved");
            without.reset();
            for (const auto& w : panel::read(panel_file()))
                if (w.label.starts_with("Recorded without the microphone")) without = w;
            return saved && without;
        },
        30s))
        << vd_test::read_file(panel_file());
    EXPECT_EQ(places(), before) << "a control of the Record tab moved:\n" << vd_test::read_file(panel_file());
    const auto area_after = panel::find(panel_file(), "record-setup");
    ASSERT_TRUE(area_after);
    EXPECT_EQ(area_after->y, area->y) << "the notices took room of the cards' scroll area";
    EXPECT_TRUE(panel::find(panel_file(),
                            "Not streamed: the stream key could not be read: no key store answered; start a Secret "
                            "Service such as GNOME Keyring or KWallet."))
        << "the panel says nothing of the stream:\n" << vd_test::read_file(panel_file());
    const int lowest = before.at("Sound from apps and videos").second;
    EXPECT_GT(without->y, lowest) << "the notice is not below the cards:\n" << vd_test::read_file(panel_file());
    EXPECT_GT(saved->y, lowest);
    const auto window = place("^Virodada$");
    ASSERT_TRUE(window);
    EXPECT_LT(saved->y, window->height) << "the saved row lies outside the window";
    EXPECT_EQ(window->height, kScreenHeight - 80) << "the notices fitted: this screen tries nothing";
    end(std::move(app));
}

// The panel without a tray, with the Microphone list open: Escape closes
// the list; a second Escape leaves the panel be (closing it would quit); a
// click on the Recordings tab with the list open closes the list and opens
// the tab.
TEST_F(StillWindows, EscapeAndAClickWithThePanelsListOpen) {
    write_settings("mic = true\n");
    auto app = start();
    auto entries = [&] {
        int n = 0;
        for (const auto& w : panel::read(panel_file())) n += w.kind == "choice" && w.label == "System default";
        return n;
    };
    auto open_list = [&] {
        const auto closed = panel::find(panel_file(), "System default");
        ASSERT_TRUE(closed) << vd_test::read_file(panel_file());
        panel::click(panel_file(), "System default");
        ASSERT_TRUE(vd_test::wait_until([&] { return entries() >= 2; }, 20s))
            << "the list did not open:\n" << vd_test::read_file(panel_file());
    };
    ASSERT_TRUE(vd_test::wait_until([&] { return entries() == 1; }, 60s)) << vd_test::read_file(panel_file());
    const auto window = panel::window();
    ASSERT_TRUE(window);
    open_list();
    ASSERT_TRUE(vd_test::Desktop::xdotool({"windowactivate", "--sync", *window}));
    ASSERT_TRUE(vd_test::Desktop::xdotool({"keydown", "Escape"}));
    const bool closed = vd_test::wait_until([&] { return entries() == 1; }, 20s);
    ASSERT_TRUE(vd_test::Desktop::xdotool({"keyup", "Escape"}));
    EXPECT_TRUE(closed) << "Escape left the list open:\n" << vd_test::read_file(panel_file());
    keys("Escape");

    open_list();
    panel::click(panel_file(), "Recordings");
    EXPECT_TRUE(vd_test::wait_until(
        [&] {
            const auto tab = panel::find(panel_file(), "Recordings");
            return tab && tab->selected && entries() == 0;
        },
        20s))
        << "the click only closed the list:\n" << vd_test::read_file(panel_file());
    EXPECT_TRUE(place("^Virodada$")) << "the panel went";
    end(std::move(app));
}

// Settings › Recording with the Capture area list open: Escape closes the
// list and the window stays; a second Escape closes the window.
TEST_F(StillWindows, EscapeWithTheListOpenClosesTheListFirst) {
    write_settings();
    auto app = start();
    panel::click(panel_file(), "Settings");
    std::optional<panel::Widget> closed;
    ASSERT_TRUE(vd_test::wait_until([&] { return (closed = panel::find(settings_file(), "Full display")) && closed->enabled; }, 60s))
        << "no Capture area list in the settings window:\n" << vd_test::read_file(settings_file());
    auto id = [] {
        auto out = vd_test::run_tool({"xdotool", "search", "--onlyvisible", "--name", "Advanced settings$"});
        return out && !out->empty() ? std::optional<std::string>(out->substr(0, out->find('\n'))) : std::nullopt;
    };
    const auto window = id();
    ASSERT_TRUE(window);
    auto list_open = [&] { return panel::find(settings_file(), "Landscape 16:9").has_value(); };
    ASSERT_TRUE(vd_test::Desktop::xdotool({"mousemove", "--window", *window, std::to_string(closed->x),
                                           std::to_string(closed->y), "click", "1"}));
    ASSERT_TRUE(vd_test::wait_until(list_open, 20s)) << vd_test::read_file(settings_file());

    // Held until the window has reacted, as a person's press is.
    ASSERT_TRUE(vd_test::Desktop::xdotool({"windowactivate", "--sync", *window}));
    ASSERT_TRUE(vd_test::Desktop::xdotool({"keydown", "Escape"}));
    const bool list_closed = vd_test::wait_until([&] { return !list_open() || !id(); }, 20s);
    ASSERT_TRUE(vd_test::Desktop::xdotool({"keyup", "Escape"}));
    EXPECT_TRUE(list_closed) << vd_test::read_file(settings_file());
    EXPECT_TRUE(id()) << "Escape closed the settings window with its list open";
    ASSERT_TRUE(id());
    EXPECT_TRUE(panel::find(settings_file(), "Full display")) << "the setting changed";

    ASSERT_TRUE(vd_test::Desktop::xdotool({"keydown", "Escape"}));
    EXPECT_TRUE(vd_test::wait_until([&] { return !id(); }, 20s)) << "a second Escape left the window open";
    ASSERT_TRUE(vd_test::Desktop::xdotool({"keyup", "Escape"}));
    EXPECT_TRUE(place("^Virodada$")) << "the panel stays";
    end(std::move(app));
}

}  // namespace
