// The capture-area guide of the real window loop on a private X server with
// openbox and no compositing manager, where a window's pixels replace what
// lies behind it: the guide's window is cut to its frame, handles and tools
// panel, so the desktop shows through everywhere else; it takes the
// keyboard when it opens, so Escape cancels it; and its frame moves the area.

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/frame/frame.hpp"
#include "testing/app_fakes.hpp"
#include "testing/desktop.hpp"
#include "testing/screenshot.hpp"
#include "testing/temp_dir.hpp"
#include "testing/window_loop.hpp"

namespace {

using namespace virodada;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vd_test::Rgb;

constexpr Rgb kRoot{0x20, 0x60, 0xb0};   // the desktop behind every window
constexpr Rgb kFrame{28, 28, 31};        // the guide's frame
constexpr Rgb kOutline{97, 225, 191};    // the outline along the area's edge

// A centred half-size 16:9 area of the 1280 × 800 display: 640 × 360 at
// (320, 220).
constexpr int kLeft = 320, kTop = 220, kRight = 960, kBottom = 580;

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool contains(int px, int py, int margin) const {
        return px >= x - margin && px < x + width + margin && py >= y - margin && py < y + height + margin;
    }
};

// The frame of a visible window named exactly `name`, decorations left out.
std::optional<Rect> window_named(const std::string& name) {
    auto place = vd_test::visible_window_place("^" + name + "$");
    if (!place) return std::nullopt;
    return Rect{place->x, place->y, place->width, place->height};
}

// The steps of the test, each tried once a frame until it says it is done
// or its deadline passes.
struct Step {
    std::string what;
    std::function<bool(app::VirodadaApp&)> done;
    Clock::duration limit = 30s;
};

TEST(GuideWindow, WithoutCompositingTheDesktopShowsThroughEscapeCancelsAndTheFrameMovesTheArea) {
    vd_test::Desktop desk;
    ASSERT_FALSE(desk.failure()) << *desk.failure();
    ASSERT_TRUE(vd_test::run_tool({"xsetroot", "-solid", "#2060b0"}));
    vd_test::TempDir dir;
    ASSERT_EQ(::setenv("VIRODADA_CONFIG_DIR", dir.path().c_str(), 1), 0);

    vd_test::WindowLoop loop;
    auto c = vd_test::FakeApp::base_config();
    c.out_dir = dir.path() / "library";
    c.frame = frame::Frame::Landscape;
    c.crop = frame::Crop{0.5, 0.5, 0.5};
    auto s = loop.steps(c, dir.path());

    // What the screen showed when a step last looked.
    std::optional<vd_test::Screenshot> shot;
    std::string seen;
    // The guide's parts on the screen: the frame just left of the area, the
    // outline just inside its left edge, a corner's handle.
    auto guide_drawn = [&] {
        shot = vd_test::Screenshot::of();
        if (!shot) return false;
        seen = "frame " + vd_test::describe(shot->at(kLeft - 6, 400)) + ", outline " +
               vd_test::describe(shot->at(kLeft + 1, 400)) + ", handle " +
               vd_test::describe(shot->at(kLeft, kTop));
        return vd_test::near(shot->at(kLeft - 6, 400), kFrame, 4) &&
               vd_test::near(shot->at(kLeft + 1, 400), kOutline, 4) &&
               vd_test::near(shot->at(kLeft, kTop), Rgb{255, 255, 255}, 4);
    };
    // Points inside the area and outside it, away from the guide's parts;
    // those the main window covers are left out.
    auto desktop_shows = [&] {
        auto panel = window_named("Virodada");
        if (!shot || !panel) return false;
        const std::vector<std::pair<int, int>> points = {
            {640, 400}, {450, 300}, {850, 500}, {900, 300}, {100, 700}, {1200, 100}, {1200, 700}, {640, 700}};
        int checked = 0;
        seen.clear();
        for (auto [x, y] : points) {
            // Openbox's decorations lie around the window's own frame.
            if (panel->contains(x, y, 40)) continue;
            ++checked;
            if (!vd_test::near(shot->at(x, y), kRoot, 4))
                seen += " (" + std::to_string(x) + ", " + std::to_string(y) + ") is " + vd_test::describe(shot->at(x, y));
        }
        return checked >= 4 && seen.empty();
    };
    auto gone = [&] {
        shot = vd_test::Screenshot::of();
        return shot && vd_test::near(shot->at(kLeft - 6, 400), kRoot, 4);
    };
    int frames_since = 0;
    auto after_frames = [&](int n) { return ++frames_since > n; };

    const std::vector<Step> steps = {
        {"open the guide", [&](app::VirodadaApp& a) { return window_named("Virodada") && (a.edit_crop(), true); }},
        {"the guide's frame, outline and handles on the screen", [&](app::VirodadaApp&) { return guide_drawn(); }},
        {"the desktop through the guide", [&](app::VirodadaApp&) { return desktop_shows(); }},
        {"Escape pressed", [&](app::VirodadaApp&) { return vd_test::Desktop::xdotool({"key", "Escape"}); }},
        {"Escape cancels the guide", [&](app::VirodadaApp& a) { return !a.crop_editor && gone(); }},
        {"open the guide again", [&](app::VirodadaApp& a) { return a.edit_crop(), frames_since = 0, true; }},
        {"the guide again", [&](app::VirodadaApp&) { return guide_drawn(); }},
        {"press on the frame",
         [&](app::VirodadaApp&) {
             frames_since = 0;
             return vd_test::Desktop::xdotool(
                 {"mousemove", std::to_string(kLeft - 6), "400", "mousedown", "1"});
         }},
        // The press is seen in a frame of its own before the pointer moves.
        {"the press taken", [&](app::VirodadaApp&) { return after_frames(3); }},
        {"drag 100 to the right", [&](app::VirodadaApp&) {
             return vd_test::Desktop::xdotool({"mousemove", std::to_string(kLeft - 6 + 100), "400"});
         }},
        {"the area follows the drag",
         [&](app::VirodadaApp& a) { return a.crop_editor && a.crop_editor->framing.crop.center_x > 0.55; }},
        {"let go and press Enter",
         [&](app::VirodadaApp&) { return vd_test::Desktop::xdotool({"mouseup", "1", "key", "Return"}); }},
        {"Enter uses the moved area", [&](app::VirodadaApp& a) { return !a.crop_editor; }},
    };

    size_t at = 0;
    auto deadline = Clock::now() + steps[0].limit;
    std::string failed;
    std::optional<frame::Crop> used;
    auto after_frame = [&](app::VirodadaApp& a, ImGuiContext&) {
        if (!loop.quitting() && at < steps.size()) {
            if (steps[at].done(a)) {
                if (++at < steps.size()) deadline = Clock::now() + steps[at].limit;
            } else if (Clock::now() > deadline) {
                auto active = vd_test::run_tool({"xdotool", "getactivewindow", "getwindowname"});
                failed = steps[at].what + " did not happen; " + seen + "; the active window is " +
                         active.value_or("none\n");
            }
        }
        if (at == steps.size() && !used) used = a.config.crop;
        if (at == steps.size() || !failed.empty()) loop.quit();
        loop.turn();
    };

    auto ran = app::frame::run(std::move(s), after_frame);
    ::unsetenv("VIRODADA_CONFIG_DIR");
    ASSERT_TRUE(ran) << ran.error().to_string();
    ASSERT_TRUE(failed.empty()) << failed;
    ASSERT_TRUE(used);
    EXPECT_NEAR(used->center_x, 0.5 + 100.0 / 1280, 2.0 / 1280);
    EXPECT_NEAR(used->center_y, 0.5, 1e-6);
    EXPECT_NEAR(used->scale, 0.5, 1e-6);
}

}  // namespace
