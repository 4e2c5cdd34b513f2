// The settings window of the real program on a private X server: opened
// from the panel's Settings button, stepped through every page with the
// arrow keys and photographed page by page. The pictures are kept under the
// build folder for people to look at; nothing compares them with stored
// images.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child_process.hpp"
#include "testing/desktop.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kVirodada = fs::path(VD_BUILD_DIR) / "src/main/virodada";
const fs::path kShots = fs::path(VD_BUILD_DIR) / "test-artifacts" / "settings-window";

// The pages in navigation order.
const std::vector<std::string> kPages = {"recording", "stream", "transcript", "quality", "app", "machines", "shortcuts"};

std::optional<std::string> window_id(const std::string& name_regex) {
    auto ids = vd_test::run_tool({"xdotool", "search", "--onlyvisible", "--name", name_regex});
    if (!ids || ids->empty()) return std::nullopt;
    return ids->substr(0, ids->find('\n'));
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Geometry> geometry(const std::string& id) {
    auto out = vd_test::run_tool({"xdotool", "getwindowgeometry", "--shell", id});
    if (!out) return std::nullopt;
    auto value = [&](const std::string& key) {
        auto at = out->find("\n" + key + "=");
        return at == std::string::npos ? 0 : std::stoi(out->substr(at + key.size() + 2));
    };
    return Geometry{value("X"), value("Y"), value("WIDTH"), value("HEIGHT")};
}

class SettingsWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test sound server: run under scripts/test";
        ASSERT_FALSE(desk.failure()) << *desk.failure();
        fs::create_directories(tmp.path() / "config");
        vd_test::write_file(tmp.path() / "config" / "config.toml",
                            "out_dir = \"" + (tmp.path() / "library").string() +
                                "\"\nmenu_bar = false\nautostart = false\n"
                                // The Quality page then draws the avatar rows too.
                                "[features]\npersona = true\nlive_avatar = true\n");
    }

    std::vector<std::string> env() const {
        return {"VIRODADA_CONFIG_DIR=" + (tmp.path() / "config").string(), "HOME=" + tmp.path().string(),
                "XDG_CONFIG_HOME=" + (tmp.path() / "xdg").string(), "XDG_VIDEOS_DIR", "VIRODADA_DIAG_DIR",
                // Mesa's GL driver is unloaded at exit before the leak checker
                // runs; what it kept then shows as leaks of an unmapped module.
                "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0"};
    }

    vd_test::Desktop desk{vd_test::Desktop::Options{.window_manager = true, .width = 1280, .height = 900}};
    vd_test::TempDir tmp;
};

TEST_F(SettingsWindow, OpensFromThePanelAndStepsThroughEveryPage) {
    // A key held until a slow window reacts must not repeat and step twice.
    ASSERT_TRUE(vd_test::run_tool({"xset", "r", "off"}));
    fs::create_directories(tmp.path() / "run");
    vd_test::Child app(kVirodada, {}, env(), tmp.path() / "run");
    std::optional<std::string> panel;
    ASSERT_TRUE(vd_test::wait_until([&] { return (panel = window_id("^Virodada$")).has_value(); }, 60s))
        << "no panel";
    std::optional<Geometry> at;
    ASSERT_TRUE(vd_test::wait_until([&] { return (at = geometry(*panel)) && at->width > 0; }, 10s));

    // The Settings button sits at the right end of the panel's brand row;
    // the row's height is the toolkit's, so a few heights are tried.
    std::optional<std::string> settings;
    for (int y = 24; y <= 90 && !settings; y += 6) {
        ASSERT_TRUE(vd_test::Desktop::xdotool(
            {"mousemove", std::to_string(at->x + at->width - 34), std::to_string(at->y + y), "click", "1"}));
        vd_test::wait_until([&] { return (settings = window_id("Advanced settings$")).has_value(); }, 1s);
    }
    ASSERT_TRUE(settings) << "the Settings button did not open the settings window";

    // A key is held until the window has reacted: xdotool's own taps can
    // go down and up between two frames, which no person's press does.
    fs::create_directories(kShots);
    std::string previous;
    for (size_t i = 0; i < kPages.size(); ++i) {
        const fs::path shot = kShots / (std::to_string(i) + "-" + kPages[i] + ".png");
        // A page is shown once its picture differs from the page before. On
        // a busy desktop a press can go astray before the focus arrives, so
        // one that changed nothing is pressed again.
        std::string picture;
        bool drawn = false;
        for (int attempt = 0; attempt < (i > 0 ? 4 : 1) && !drawn; ++attempt) {
            ASSERT_TRUE(vd_test::Desktop::xdotool({"windowactivate", "--sync", *settings}));
            if (i > 0) ASSERT_TRUE(vd_test::Desktop::xdotool({"keydown", "Right"}));
            drawn = vd_test::wait_until(
                [&] {
                    if (!vd_test::run_tool({"import", "-window", *settings, shot.string()})) return false;
                    picture = vd_test::read_file(shot);
                    return !picture.empty() && picture != previous;
                },
                i > 0 ? 8s : 20s);
            if (i > 0) ASSERT_TRUE(vd_test::Desktop::xdotool({"keyup", "Right"}));
        }
        EXPECT_TRUE(drawn) << kPages[i] << " looks like the page before it";
        previous = picture;
    }

    // Escape closes the window; the panel stays.
    ASSERT_TRUE(vd_test::Desktop::xdotool({"keydown", "Escape"}));
    EXPECT_TRUE(vd_test::wait_until([&] { return !window_id("Advanced settings$"); }, 20s));
    ASSERT_TRUE(vd_test::Desktop::xdotool({"keyup", "Escape"}));
    EXPECT_TRUE(window_id("^Virodada$"));

    ::kill(app.pid(), SIGTERM);
    auto ended = app.wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
}

}  // namespace
