// The real program on a private X server with a window manager: the folder
// dialog answered through the desktop portal (the real frontend on a
// private bus, with the tests' backend), the folder typed where the desktop
// has no dialog at all, and a tray entry that fails said in the panel. The
// windows' widgets are read from the traces the program under test writes.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "main/panel_trace.hpp"
#include "recordings/bundle.hpp"
#include "testing/child_process.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_portal.hpp"
#include "testing/session_bus.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "tray/tray_host.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace panel = vd_test::panel;

const fs::path kProgram = fs::path(VD_BUILD_DIR) / "tests/main/virodada-app-under-test";
const fs::path kShots = fs::path(VD_BUILD_DIR) / "test-artifacts" / "dialogs";
constexpr const char* kSettingsWindow = "Advanced settings$";
constexpr const char* kTypedFolderHint = "/home/you/Videos/Recordings";
constexpr int kScreenWidth = 1280;

// A folder of links to every program on PATH but `left_out`, to stand for
// a desktop that lacks them.
fs::path path_without(const fs::path& dir, const std::set<std::string>& left_out) {
    fs::create_directories(dir);
    std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    for (std::string folder; std::getline(path, folder, ':');) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) {
            const std::string name = e.path().filename().string();
            if (left_out.contains(name) || fs::exists(fs::symlink_status(dir / name))) continue;
            fs::create_symlink(e.path(), dir / name, ec);
        }
    }
    return dir;
}

class Dialogs : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(desk.failure()) << *desk.failure();
        fs::create_directories(tmp / "config");
        fs::create_directories(tmp / "library");
    }

    void write_settings(bool menu_bar = false, const std::string& extra = "") {
        vd_test::write_file(tmp / "config" / "config.toml",
                            "out_dir = \"" + (tmp / "library").string() + "\"\nmenu_bar = " +
                                (menu_bar ? "true" : "false") + "\nautostart = false\n" + extra);
    }

    fs::path panel_file() const { return tmp / "panel.txt"; }
    fs::path settings_file() const { return tmp / "settings.txt"; }

    std::unique_ptr<vd_test::Child> start(const std::string& bus, const std::optional<fs::path>& path = {}) {
        std::vector<std::string> env{"VIRODADA_CONFIG_DIR=" + (tmp / "config").string(),
                                     "HOME=" + tmp.path().string(),
                                     "XDG_CONFIG_HOME=" + (tmp / "xdg").string(),
                                     "XDG_VIDEOS_DIR",
                                     "VIRODADA_DIAG_DIR",
                                     "XDG_CURRENT_DESKTOP",
                                     "XDG_SESSION_TYPE",
                                     "WAYLAND_DISPLAY",
                                     "DBUS_SESSION_BUS_ADDRESS=" + bus,
                                     "VD_TEST_PANEL_TRACE=" + panel_file().string(),
                                     "VD_TEST_SETTINGS_TRACE=" + settings_file().string(),
                                     "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0"};
        if (path) env.push_back("PATH=" + path->string());
        fs::create_directories(tmp / "app");
        return std::make_unique<vd_test::Child>(kProgram, std::vector<std::string>{}, env, tmp / "app");
    }

    std::string log() const { return vd_test::read_file(tmp / "app" / "stderr"); }

    // Opens the settings window from the panel and presses Choose on its
    // first page.
    void choose() {
        panel::click(panel_file(), "Settings");
        panel::click(settings_file(), "Choose", kSettingsWindow);
    }

    std::optional<fs::path> saved_folder() const {
        auto c = virodada::config::Config::load_at(tmp / "config" / "config.toml");
        if (!c) return std::nullopt;
        return c->out_dir;
    }

    // The panel's "Start recording" tooltip shows over its button and goes
    // once the pointer has left the window for the bare desktop beside it.
    void tooltip_goes_with_the_pointer() {
        auto tooltip = [&] {
            for (const auto& w : panel::read(panel_file()))
                if (w.kind == "text" && w.label == "Start recording") return true;
            return false;
        };
        std::optional<panel::Widget> shutter;
        ASSERT_TRUE(vd_test::wait_until(
            [&] {
                for (const auto& w : panel::read(panel_file()))
                    if (w.kind == "shutter" && w.enabled) shutter = w;
                return shutter.has_value();
            },
            60s))
            << vd_test::read_file(panel_file()) << log();
        std::optional<std::string> win;
        ASSERT_TRUE(vd_test::wait_until([&] { return (win = panel::window()).has_value(); }, 60s));
        ASSERT_TRUE(vd_test::Desktop::xdotool(
            {"mousemove", "--window", *win, std::to_string(shutter->x), std::to_string(shutter->y)}));
        ASSERT_TRUE(vd_test::wait_until(tooltip, 30s)) << "no tooltip over the button:\n"
                                                       << vd_test::read_file(panel_file());
        auto geometry = vd_test::run_tool({"xdotool", "getwindowgeometry", "--shell", *win});
        ASSERT_TRUE(geometry);
        auto value = [&](const std::string& name) {
            const size_t at = geometry->find(name + "=");
            return at == std::string::npos ? 0 : std::stoi(geometry->substr(at + name.size() + 1));
        };
        const int right = value("X") + value("WIDTH");
        const int beside = right + 40 < kScreenWidth ? right + 40 : value("X") - 40;
        ASSERT_TRUE(vd_test::Desktop::xdotool(
            {"mousemove", std::to_string(beside), std::to_string(value("Y") + shutter->y)}));
        EXPECT_TRUE(vd_test::wait_until([&] { return !tooltip(); }, 10s)) << "the tooltip stays:\n"
                                                                          << vd_test::read_file(panel_file());
    }

    void stop(vd_test::Child& app) {
        ::kill(app.pid(), SIGTERM);
        EXPECT_EQ(app.wait().status, 0) << log();
    }

    vd_test::Desktop desk{vd_test::Desktop::Options{.window_manager = true, .width = kScreenWidth, .height = 900}};
    vd_test::TempDir tmp;
};

TEST_F(Dialogs, ChooseTakesTheFolderThePortalsChooserGives) {
    const fs::path chosen = tmp / "Films été";
    fs::create_directories(chosen);
    vd_test::DesktopPortal portal({.screencast = false, .file_chooser = true});
    ASSERT_TRUE(portal.ok()) << portal.failure();
    portal.set_chooser("choose", {"file://" + tmp.path().string() + "/Films%20%C3%A9t%C3%A9"});
    write_settings();
    auto app = start(portal.bus_address(), path_without(tmp / "bin", {"zenity", "kdialog"}));
    tooltip_goes_with_the_pointer();
    choose();
    EXPECT_TRUE(vd_test::wait_until([&] { return saved_folder() == chosen; }, 60s)) << log() << portal.logs();
    const auto asked = portal.calls_of("OpenFile");
    ASSERT_EQ(asked.size(), 1u) << portal.logs();
    EXPECT_EQ(asked[0]["title"], "Save recordings to");
    EXPECT_EQ(asked[0]["options"]["directory"], true);
    // It belongs to the settings window, where Choose was pressed.
    auto settings = panel::window(kSettingsWindow);
    ASSERT_TRUE(settings);
    EXPECT_EQ(asked[0]["parent_window"], fmt::format("x11:{:x}", std::stoul(*settings)));
    stop(*app);
}

TEST_F(Dialogs, WithoutAnyDialogTheFolderIsTypedInTheSettingsWindow) {
    const std::string kWords =
        "No folder chooser opened on this desktop (no desktop portal answered, and neither zenity nor kdialog is "
        "installed). Type the folder instead:";
    const fs::path typed = tmp / "Typed";
    fs::create_directories(typed);
    vd_test::SessionBus bus;  // a desktop's bus without a portal
    write_settings();
    auto app = start(bus.address(), path_without(tmp / "bin", {"zenity", "kdialog"}));
    choose();
    std::optional<panel::Widget> field;
    ASSERT_TRUE(vd_test::wait_until(
        [&] {
            field = panel::find(settings_file(), kTypedFolderHint);
            return panel::find(settings_file(), kWords) && field && field->selected;
        },
        60s))
        << "no words and no field with the keyboard:\n"
        << vd_test::read_file(settings_file()) << log();

    fs::create_directories(kShots);
    if (auto win = panel::window(kSettingsWindow)) {
        EXPECT_TRUE(vd_test::run_tool({"import", "-window", *win, (kShots / "no-folder-chooser.png").string()}));
    }

    // The field holds the folder now set; typed over, Enter takes it.
    ASSERT_TRUE(vd_test::Desktop::xdotool({"key", "ctrl+a"}));
    ASSERT_TRUE(vd_test::Desktop::xdotool({"type", "--delay", "20", typed.string()}));
    ASSERT_TRUE(vd_test::Desktop::xdotool({"key", "Return"}));
    EXPECT_TRUE(vd_test::wait_until([&] { return saved_folder() == typed; }, 60s))
        << vd_test::read_file(settings_file()) << log();
    EXPECT_TRUE(vd_test::wait_until([&] { return !panel::find(settings_file(), kWords); }, 30s))
        << "the words stay after the folder was taken";
    stop(*app);
}

// The first time after a start too: the Recordings tab it brings up reads
// the library for the first time then, and picks its newest recording.
TEST_F(Dialogs, TheTraysOpenLastRecordingSaysItsFailureInThePanel) {
    const fs::path video = tmp / "library" / "rec-1" / "video.mp4";
    fs::create_directories(video.parent_path());
    ASSERT_TRUE(virodada::recordings::initialize_at(video.parent_path(), "video.mp4", std::chrono::system_clock::now()));
    vd_test::write_file(video, "not really a video");
    write_settings(true, "last_file = \"" + video.string() + "\"\n");
    vd_test::SessionBus bus;
    vd_test::TrayHost host(bus, tmp / "host");
    auto app = start(bus.address(), path_without(tmp / "bin", {"xdg-open"}));
    std::string item;
    ASSERT_TRUE(vd_test::wait_until(
        [&] {
            auto items = host.items();
            if (!items.empty()) item = items[0];
            return !item.empty() && host.describe(item)["menu"][0]["enabled"] == true;
        },
        60s))
        << log();
    host.choose(item, "Open last recording");
    const std::string words = "Cannot open the video: xdg-open is not installed (package xdg-utils)";
    // Still said once the tab has listed the library (and selected its
    // newest recording).
    EXPECT_TRUE(vd_test::wait_until(
        [&] { return panel::find(panel_file(), "rec-1") && panel::find(panel_file(), words); }, 60s))
        << vd_test::read_file(panel_file()) << log();
    auto tab = panel::find(panel_file(), "Recordings");
    ASSERT_TRUE(tab);
    EXPECT_TRUE(tab->selected) << "the panel is on the Recordings tab, where the notice is";
    stop(*app);
}

// A stream key typed where no key store answers (a session bus on which
// nothing provides the Secret Service, and nothing can start one): Enter
// is refused at the field, in words that say what to start, and the field
// keeps no key that looks kept (Test connection has none to use).
TEST_F(Dialogs, AStreamKeyNoKeyStoreKeepsIsRefusedAtItsField) {
    const std::string refused =
        "The stream key could not be kept: no key store answered; start a Secret Service such as GNOME Keyring or "
        "KWallet, then enter the key again.";
    constexpr const char* kKeyHint = "From your platform's stream settings";
    vd_test::SessionBus bus(false);
    write_settings();
    auto app = start(bus.address());
    panel::click(panel_file(), "Settings");
    panel::click(settings_file(), "Stream", kSettingsWindow);
    panel::click(settings_file(), kKeyHint, kSettingsWindow);
    ASSERT_TRUE(vd_test::wait_until([&] { return panel::find(settings_file(), kKeyHint)->selected; }, 30s))
        << vd_test::read_file(settings_file());
    ASSERT_TRUE(vd_test::Desktop::xdotool({"type", "--delay", "20", "live_1234_secretkey"}));
    ASSERT_TRUE(vd_test::Desktop::xdotool({"key", "Return"}));
    std::optional<panel::Widget> words, field, test;
    EXPECT_TRUE(vd_test::wait_until(
        [&] {
            words = panel::find(settings_file(), refused);
            field = panel::find(settings_file(), kKeyHint);
            test = panel::find(settings_file(), "Test connection");
            return words && field && test && !test->enabled;
        },
        30s))
        << "no refusal at the field, or a key left in it:\n" << vd_test::read_file(settings_file()) << log();
    if (words && field && test) {
        EXPECT_GT(words->y, field->y);
        EXPECT_LT(words->y, test->y) << "the words are not at the field";
    }
    EXPECT_EQ(vd_test::read_file(settings_file()).find("GDBus"), std::string::npos) << "the bus's own words shown";
    stop(*app);
}

}  // namespace
