// Names in any script in the real window application on a private X server,
// read back from the widgets it drew (VD_TEST_PANEL_TRACE, with how many of
// each label's characters had no glyph) and from the file system: a library
// of names in several scripts costs the glyphs it draws, not a copy of a
// font per batch; characters above U+FFFF typed through the real keyboard
// path are saved byte for byte; a font installed while the app runs is used
// without a restart.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "main/panel_trace.hpp"
#include "recordings/bundle.hpp"
#include "testing/child_process.hpp"
#include "testing/desktop.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace panel = vd_test::panel;
using namespace std::chrono_literals;

const fs::path kProgram = fs::path(VD_BUILD_DIR) / "tests/main/virodada-app-under-test";

// The resident size of a process, in MiB, from /proc.
double rss_mib(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024;
    return 0;
}

class Names : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test sound server: run under scripts/test";
        ASSERT_FALSE(desk.failure()) << *desk.failure();
        fs::create_directories(library());
        fs::create_directories(tmp / "config");
        vd_test::write_file(tmp / "config" / "config.toml",
                            "out_dir = \"" + library().string() +
                                "\"\nmenu_bar = false\nautostart = false\n"
                                "[audio_effects]\nnoise_reduction = false\nvoice_isolation = false\n"
                                "auto_level = false\nloudness = false\n");
    }

    fs::path library() const { return tmp / "library"; }
    fs::path panel_file() const { return tmp / "panel.txt"; }

    void bundle(const std::string& name) {
        const fs::path b = library() / name;
        fs::create_directories(b);
        ASSERT_TRUE(virodada::recordings::initialize_at(b, "video.mp4", std::chrono::system_clock::now()));
        vd_test::write_file(b / "video.mp4", "not really a video");
        ASSERT_TRUE(virodada::recordings::finalized(b / "video.mp4", 3, 0));
    }

    std::unique_ptr<vd_test::Child> start_app(std::vector<std::string> more = {}) {
        std::vector<std::string> env = {
            "VIRODADA_CONFIG_DIR=" + (tmp / "config").string(), "HOME=" + tmp.path().string(),
            "XDG_CONFIG_HOME=" + (tmp / "xdg").string(), "XDG_DATA_HOME=" + (tmp / "data").string(),
            "VIRODADA_DIAG_DIR", "VD_TEST_PANEL_TRACE=" + panel_file().string(),
            // A small quarantine, so the resident size follows what is held.
            "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:quarantine_size_mb=16"};
        env.insert(env.end(), more.begin(), more.end());
        fs::create_directories(tmp / "app");
        auto app = std::make_unique<vd_test::Child>(kProgram, std::vector<std::string>{}, env, tmp / "app");
        // A click the window took before it was ready is given again.
        for (int tries = 0; tries < 5 && !panel::find(panel_file(), "Saved recordings"); ++tries) {
            panel::click(panel_file(), "Recordings");
            vd_test::wait_until([&] { return panel::find(panel_file(), "Saved recordings").has_value(); }, 10s);
        }
        EXPECT_TRUE(panel::find(panel_file(), "Saved recordings")) << vd_test::read_file(panel_file());
        return app;
    }

    // The widget once it is drawn with `unglyphed` characters left to the
    // replacement glyph; the pointer moves over the panel meanwhile, so it
    // draws frames.
    std::optional<panel::Widget> drawn(const std::string& label, int unglyphed, std::chrono::milliseconds limit = 60s) {
        std::optional<panel::Widget> w;
        int turn = 0;
        vd_test::wait_until(
            [&] {
                w = panel::find(panel_file(), label);
                if (w && w->unglyphed == unglyphed) return true;
                if (++turn % 40 == 0)
                    if (auto win = panel::window())
                        vd_test::Desktop::xdotool({"mousemove", "--window", *win, std::to_string(20 + turn / 40 % 2),
                                                   "20"});
                return false;
            },
            limit);
        return w && w->unglyphed == unglyphed ? w : std::nullopt;
    }

    std::set<std::string> folders() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(library())) out.insert(e.path().filename().native());
        return out;
    }

    vd_test::Desktop desk{vd_test::Desktop::Options{.window_manager = true, .width = 1280, .height = 800}};
    vd_test::TempDir tmp;
};

// 60 names, each with 20 ideographs no other name has and a word in Arabic,
// Greek, Hebrew or Cyrillic or an emoji, scrolled through once: every name
// is drawn whole, each row whole in the first frame it is in view (the
// list's characters are noted as it is read), and the app grows by far
// less than one copy of the CJK font per batch of new characters (5 MB for
// each of 21 faces) would take. Each step waits on the app: for other rows
// in view and no glyph build pending.
TEST_F(Names, ALibraryInSeveralScriptsCostsItsGlyphsNotCopiesOfItsFonts) {
    const char* words[] = {"\u062a\u0633\u062c\u064a\u0644", "\u0395\u03b3\u03b3\u03c1\u03b1\u03c6\u03ae",
                           "\u05d4\u05e7\u05dc\u05d8\u05d4", "\u0417\u0430\u043f\u0438\u0441\u044c", "\U0001F3AC"};
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i) {
        std::string n = fmt::format("{:02} ", i);
        for (int k = 0; k < 20; ++k) virodada::append_utf8(n, char32_t(0x4E00 + i * 20 + k));
        n += " ";
        n += words[i % 5];
        names.push_back(n);
        bundle(n);
    }
    auto app = start_app();
    const double before = rss_mib(app->pid());
    auto settled = [&] {
        auto g = panel::glyphs(panel_file());
        return g && !g->pending;
    };
    // The names in view, and those of them drawn whole.
    auto in_view = [&](std::set<std::string>* whole = nullptr) {
        std::set<std::string> out;
        for (const auto& w : panel::read(panel_file())) {
            if (std::find(names.begin(), names.end(), w.label) == names.end()) continue;
            out.insert(w.label);
            if (whole && w.unglyphed == 0) whole->insert(w.label);
        }
        return out;
    };
    // Newest first: the list opens on one end of the names.
    std::optional<panel::Widget> first;
    ASSERT_TRUE(vd_test::wait_until([&] {
        for (const auto& n : names)
            if ((first = panel::find(panel_file(), n)) && first->unglyphed == 0) return settled();
        return false;
    }, 120s)) << vd_test::read_file(panel_file());
    const long boxes = panel::glyphs(panel_file())->boxes;

    std::set<std::string> whole;
    in_view(&whole);
    auto win = panel::window();
    ASSERT_TRUE(win);
    ASSERT_TRUE(vd_test::Desktop::xdotool({"mousemove", "--window", *win, std::to_string(first->x), std::to_string(first->y)}));
    for (const char* wheel : {"5", "4"}) {
        // Towards one end and back to the other, three notches (less than
        // the list's height) at a time; a step that shows no other rows has
        // reached the end.
        for (int step = 0; step < 60 && whole.size() < names.size(); ++step) {
            const auto shown = in_view();
            ASSERT_TRUE(vd_test::Desktop::xdotool({"click", "--repeat", "3", "--delay", "30", wheel}));
            const bool moved = vd_test::wait_until([&] { return in_view() != shown && settled(); }, 20s);
            in_view(&whole);
            if (!moved) break;
        }
    }
    const double after = rss_mib(app->pid());
    EXPECT_EQ(whole.size(), names.size()) << "names never drawn whole:\n" << vd_test::read_file(panel_file());
    const auto glyphs = panel::glyphs(panel_file());
    ASSERT_TRUE(glyphs) << vd_test::read_file(panel_file());
    EXPECT_EQ(glyphs->boxes, boxes)
        << "rows came into view with characters that had no glyph yet:\n" << vd_test::read_file(panel_file());
    EXPECT_LT(after - before, 150.0) << fmt::format("{:.0f} MiB before the scroll, {:.0f} after", before, after);
    fmt::print("resident size {:.0f} MiB before the list was read, {:.0f} MiB after the scroll\n", before, after);
}

// Names typed with characters above U+FFFF through the real key path
// (xdotool types them as X key events GLFW turns into characters), and a
// name that already holds one edited: the folders are named byte for byte.
TEST_F(Names, CharactersAboveTheBasicPlaneAreTypedAndRenamedExactly) {
    const std::string held = "Clip \U0001F39E one";
    bundle("Plain");
    bundle(held);
    // The characters get keys of their own, as a keyboard layout gives
    // them: xdotool then types them as it types any letter, without
    // remapping a spare key between presses (which the app may read after
    // the key has been mapped back).
    int code = 247;
    for (const char* keysym : {"U1F3AC", "U2705"})
        ASSERT_TRUE(vd_test::run_tool({"xmodmap", "-e", fmt::format("keycode {} = {} {}", code++, keysym, keysym)}));
    auto app = start_app();

    auto rename_to = [&](const std::string& from, const std::vector<std::vector<std::string>>& keys,
                         const std::string& to) {
        ASSERT_TRUE(drawn(from, 0)) << from << " never drawn whole:\n" << vd_test::read_file(panel_file());
        panel::click(panel_file(), from);
        ASSERT_TRUE(vd_test::wait_until([&] {
            auto row = panel::find(panel_file(), from);
            return row && row->selected && panel::find(panel_file(), "Recording name");
        }, 30s)) << from << " was never selected:\n" << vd_test::read_file(panel_file());
        panel::click(panel_file(), "Recording name");
        ASSERT_TRUE(vd_test::wait_until([&] {
            auto field = panel::find(panel_file(), "Recording name");
            return field && field->selected;
        }, 30s)) << "the name field never took the keyboard:\n" << vd_test::read_file(panel_file());
        for (const auto& k : keys) ASSERT_TRUE(vd_test::Desktop::xdotool(k));
        panel::click(panel_file(), "Rename");
        EXPECT_TRUE(vd_test::wait_until([&] { return fs::exists(library() / to) && !fs::exists(library() / from); }, 60s))
            << "folders: " << fmt::format("{}", fmt::join(folders(), " | ")) << "\n" << vd_test::read_file(tmp / "app" / "stderr");
    };
    const std::string typed = "Demo \U0001F3AC \u2705 ok";
    rename_to("Plain", {{"key", "End"}, {"key", "--delay", "120", "BackSpace", "BackSpace", "BackSpace", "BackSpace", "BackSpace"},
                        {"type", "--delay", "30", typed}},
              typed);
    rename_to(held, {{"key", "End"}, {"type", "--delay", "30", " x"}}, held + " x");
    EXPECT_EQ(folders(), (std::set<std::string>{typed, held + " x"}));
    EXPECT_TRUE(drawn(typed, 0)) << "the new name is listed whole:\n" << vd_test::read_file(panel_file());
}

// The app's fonts are DejaVu and a folder of the test's own; a CJK font
// copied into it while the app shows a name in Chinese is used for that
// name without a restart.
TEST_F(Names, AFontInstalledWhileTheAppRunsIsUsedWithoutARestart) {
    const fs::path cjk = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
    ASSERT_TRUE(fs::exists(cjk)) << "scripts/install-deps installs fonts-wqy-microhei";
    fs::create_directories(tmp / "fonts");
    vd_test::write_file(tmp / "fonts.conf",
                        "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                        "<fontconfig>\n  <dir>/usr/share/fonts/truetype/dejavu</dir>\n  <dir>" +
                            (tmp / "fonts").string() + "</dir>\n  <cachedir>" + (tmp / "fontcache").string() +
                            "</cachedir>\n</fontconfig>\n");
    const std::string name = "Meeting \u5f55\u50cf";
    bundle(name);
    auto app = start_app({"FONTCONFIG_FILE=" + (tmp / "fonts.conf").string()});
    ASSERT_TRUE(drawn(name, 2)) << "no font has the two ideographs yet:\n" << vd_test::read_file(panel_file());

    // Installed whole at once, as a package manager renames it into place.
    fs::copy_file(cjk, tmp / "wqy-microhei.ttc");
    fs::rename(tmp / "wqy-microhei.ttc", tmp / "fonts" / "wqy-microhei.ttc");
    EXPECT_TRUE(drawn(name, 0)) << "the new font was never used:\n" << vd_test::read_file(panel_file());
}

}  // namespace
