// The real window loop on a private X server: the settings window brought
// forward on the Machines page by a machine notice, with the ssh section
// open and its form showing. The form's long hint is on the screen whole,
// wrapped inside the window, and so is the pairing panel's first line. The
// picture is kept under test-artifacts/machines-window in the build folder.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/frame/frame.hpp"
#include "chrome/chrome.hpp"
#include "platform/desktop/desktop.hpp"
#include "remote/discovery.hpp"
#include "testing/app_fakes.hpp"
#include "testing/desktop.hpp"
#include "testing/screenshot.hpp"
#include "testing/temp_dir.hpp"
#include "testing/window_loop.hpp"
#include "ui/trace.hpp"

namespace {

using namespace virodada;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::filesystem::path kShots = std::filesystem::path(VD_BUILD_DIR) / "test-artifacts" / "machines-window";

// Outlives its loop: the context goes with the window inside the loop, so
// its record is never unhooked. Nothing destroys it before the leak check.
ui::trace::Recording* g_recording = nullptr;

struct Line {
    std::optional<ui::trace::Entry> entry;
    int first = 0, last = 0, beyond = 0;
    std::string said() const {
        if (!entry) return "not drawn";
        return fmt::format("({}, {})–({}, {}); lit: first line {}, last line {}, right of it {}", entry->min.x,
                           entry->min.y, entry->max.x, entry->max.y, first, last, beyond);
    }
};

// The line of text starting so, as the screen shows it: lit pixels on its
// first and last rows, and in a band just right of its widest line.
Line look_at(const ui::trace::Recording& trace, const vd_test::Screenshot& shot, std::string_view start) {
    Line l;
    for (const auto& e : trace.of(ui::trace::Kind::Text))
        if (e.label.starts_with(start)) l.entry = e;
    if (!l.entry) return l;
    const auto& e = *l.entry;
    const int x0 = int(e.min.x), x1 = int(e.max.x), top = int(e.min.y), bottom = int(e.max.y);
    l.first = shot.lit_in(x0, x1, top, top + 8);
    l.last = shot.lit_in(x0, x1, bottom - 8, bottom);
    l.beyond = shot.lit_in(x1 + 2, x1 + 9, top, bottom);
    return l;
}

bool whole(const Line& l, const vd_test::Screenshot& shot) {
    return l.entry && l.first > 0 && l.last > 0 && l.beyond == 0 && l.entry->max.x <= shot.width &&
           l.entry->max.y <= shot.height;
}

TEST(MachinesWindow, TheSshFormsHintAndThePairingLinesWrapInsideTheWindow) {
    vd_test::Desktop desk(vd_test::Desktop::Options{.window_manager = false, .width = 1280, .height = 900});
    ASSERT_FALSE(desk.failure()) << *desk.failure();
    vd_test::TempDir dir;
    ASSERT_EQ(::setenv("VIRODADA_CONFIG_DIR", dir.path().c_str(), 1), 0);

    vd_test::WindowLoop loop;
    auto c = vd_test::FakeApp::base_config();
    c.out_dir = dir.path() / "library";
    // An address that never resolves: the row is soon out of reach.
    const config::Machine studio{.name = "Studio", .ssh = "me@studio.invalid"};
    c.machines = {studio};
    auto steps = loop.steps(c, dir.path());

    bool asked = false;
    Line hint, pairing;
    std::optional<Clock::time_point> since;
    int shot_width = 0;
    auto after_frame = [&](app::VirodadaApp& a, ImGuiContext&) {
        loop.turn();
        if (loop.quitting()) return;
        if (!asked) {
            // What the notice's Open Machines asks for.
            a.machine_notice = app::services::MachineNotice::not_connected(
                "Studio", machines::discovery::machine_key(studio), "Could not resolve hostname");
            a.settings_open = true;
            a.show_machines = true;
            a.host_panel.form_open = true;
            asked = true;
        }
        const auto now = Clock::now();
        if (!since) since = now;
        if (now - *since > 30s) return loop.quit();
        desktop::Window* settings = nullptr;
        for (auto* w : desktop::Host::current()->windows())
            if (w->title() == chrome::kSettingsTitle) settings = w;
        if (!settings || settings->presented() < 2) return;
        if (!g_recording) {
            g_recording = new ui::trace::Recording(settings->context());
            return;
        }
        auto shot = vd_test::Screenshot::of(std::to_string(settings->native_id()));
        if (!shot) return;
        shot_width = shot->width;
        hint = look_at(*g_recording, *shot, "Your login name on that machine");
        pairing = look_at(*g_recording, *shot, "Other computers running Virodada");
        if (whole(hint, *shot) && whole(pairing, *shot) && hint.entry->max.y - hint.entry->min.y > 20) {
            // Kept for people to look at; nothing compares it.
            std::filesystem::create_directories(kShots);
            (void)vd_test::run_tool({"import", "-window", std::to_string(settings->native_id()),
                                     (kShots / "machines-page.png").string()});
            loop.quit();
        }
    };
    auto ran = app::frame::run(std::move(steps), after_frame);
    ::unsetenv("VIRODADA_CONFIG_DIR");
    ASSERT_TRUE(ran) << ran.error().to_string();
    ASSERT_TRUE(hint.entry) << "the ssh section's form was never drawn";
    EXPECT_GT(hint.entry->max.y - hint.entry->min.y, 20) << "the hint is one line: not wrapped";
    EXPECT_LE(hint.entry->max.x, shot_width) << "the hint runs past the window: " << hint.said();
    EXPECT_GT(hint.last, 0) << hint.said();
    EXPECT_EQ(hint.beyond, 0) << hint.said();
    ASSERT_TRUE(pairing.entry);
    EXPECT_LE(pairing.entry->max.x, shot_width) << pairing.said();
    EXPECT_EQ(pairing.beyond, 0) << pairing.said();
}

}  // namespace
