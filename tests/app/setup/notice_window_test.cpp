// The real window loop on a private X server: started on a settings file it
// cannot parse, the notice that names the kept copy is on the screen whole,
// wrapped inside the window, without scrolling; the Recordings tab's
// search field and selected row in the fills of the panel's region; and the
// panel's own fill, asking for blur behind it and opaque where nothing
// blurs.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <imgui.h>

#include "app/frame/frame.hpp"
#include "app/material/material.hpp"
#include "chrome/chrome.hpp"
#include "platform/desktop/desktop.hpp"
#include "recordings/bundle.hpp"
#include "testing/app_fakes.hpp"
#include "testing/desktop.hpp"
#include "testing/screenshot.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "testing/window_loop.hpp"
#include "ui/palette.hpp"
#include "ui/trace.hpp"

namespace {

using namespace virodada;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Outlive their loops: a context goes with the window inside its loop, so
// its record is never unhooked, and stays reachable here to the end.
// A plain array: nothing destroys it before the leak check at exit.
ui::trace::Recording* g_recordings[8] = {};
size_t g_recorded = 0;

// Runs the window loop until `look` says the main window's screen shows what
// it waits for (given the window's trace and its picture), or 30 s pass.
// `before` runs on each frame first. Whether it was seen.
bool watch_main_window(app::frame::Steps steps, vd_test::WindowLoop& loop,
                       const std::function<void(app::VirodadaApp&)>& before,
                       const std::function<bool(const ui::trace::Recording&, const vd_test::Screenshot&)>& look,
                       std::string& error) {
    bool seen = false;
    ui::trace::Recording* recording = nullptr;
    std::optional<Clock::time_point> since;
    auto after_frame = [&](app::VirodadaApp& a, ImGuiContext&) {
        loop.turn();
        if (loop.quitting()) return;
        before(a);
        const auto now = Clock::now();
        if (!since) since = now;
        if (now - *since > 30s) {
            loop.quit();
            return;
        }
        desktop::Window* root = nullptr;
        for (auto* w : desktop::Host::current()->windows())
            if (w->title() == chrome::kMainTitle) root = w;
        if (!root || root->presented() < 2) return;
        if (!recording) {
            if (g_recorded == std::size(g_recordings)) return;
            recording = g_recordings[g_recorded++] = new ui::trace::Recording(root->context());
            return;
        }
        auto shot = vd_test::Screenshot::of(std::to_string(root->native_id()));
        if (shot && look(*recording, *shot)) {
            seen = true;
            loop.quit();
        }
    };
    auto ran = app::frame::run(std::move(steps), after_frame);
    if (!ran) error = ran.error().to_string();
    return seen;
}

struct Seen {
    std::optional<ui::trace::Entry> notice;
    int window_width = 0, window_height = 0;
    int first_line = 0, last_line = 0, right_of_it = 0;
    bool ok() const {
        return notice && first_line > 0 && last_line > 0 && right_of_it == 0 && notice->max.y <= window_height &&
               notice->max.x <= window_width;
    }
};

TEST(NoticeWindow, ADamagedSettingsFileIsToldWholeOnTheScreen) {
    vd_test::Desktop desk(vd_test::Desktop::Options{.window_manager = false, .width = 1280, .height = 900});
    ASSERT_FALSE(desk.failure()) << *desk.failure();
    vd_test::TempDir dir;
    ASSERT_EQ(::setenv("VIRODADA_CONFIG_DIR", dir.path().c_str(), 1), 0);
    const auto settings = dir.path() / "config.toml";
    vd_test::write_file(settings, "out_dir = \"/tmp\"\nthis is not toml = = =\n");

    vd_test::WindowLoop loop;
    auto c = vd_test::FakeApp::base_config();
    c.out_dir = dir.path() / "library";
    auto s = loop.steps(c, dir.path());
    // The application's own reading of the file, so the notice is the real
    // one; the run then goes on with the test's settings.
    s.load_settings = [&, c] {
        auto loaded = app::frame::load_settings(settings, std::chrono::system_clock::now());
        loaded.config = c;
        return loaded;
    };

    Seen seen;
    std::string error;
    const bool whole = watch_main_window(
        std::move(s), loop, [](app::VirodadaApp&) {},
        [&](const ui::trace::Recording& trace, const vd_test::Screenshot& shot) {
            seen.notice.reset();
            for (const auto& e : trace.of(ui::trace::Kind::Text))
                if (e.label.starts_with("Your settings file could not be read")) seen.notice = e;
            if (!seen.notice) return false;
            const auto& n = *seen.notice;
            seen.window_width = shot.width;
            seen.window_height = shot.height;
            const int x0 = int(n.min.x), x1 = int(n.max.x), top = int(n.min.y), bottom = int(n.max.y);
            seen.first_line = shot.lit_in(x0, x1, top, top + 8);
            seen.last_line = shot.lit_in(x0, x1, bottom - 8, bottom);
            // Nothing of the text beyond its own right edge, up to the window's.
            seen.right_of_it = shot.lit_in(x1 + 2, shot.width, top, bottom);
            return seen.ok();
        },
        error);
    ::unsetenv("VIRODADA_CONFIG_DIR");
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_TRUE(seen.notice) << "the panel never drew the settings notice";
    const auto& n = *seen.notice;
    EXPECT_TRUE(whole) << "the notice was not seen whole within 30 s; it spans (" << n.min.x << ", " << n.min.y << ")–(" << n.max.x
                                << ", " << n.max.y << ") of a " << seen.window_width << " × " << seen.window_height
                                << " window; lit pixels: first line " << seen.first_line << ", last line "
                                << seen.last_line << ", right of it " << seen.right_of_it;
    EXPECT_NE(n.label.find("It was kept as config.toml.bad-"), std::string::npos) << n.label;
    EXPECT_GT(n.max.y - n.min.y, 30) << "the notice is one line: not wrapped";
}

// The library of the Recordings tab draws its search field in the field
// background and its selected row in the selection fill of the panel's
// region, not in the fills of other widgets.
TEST(NoticeWindow, TheLibrarysFieldAndSelectedRowHaveTheirOwnFills) {
    vd_test::Desktop desk(vd_test::Desktop::Options{.window_manager = false, .width = 1280, .height = 900});
    ASSERT_FALSE(desk.failure()) << *desk.failure();
    vd_test::TempDir dir;
    ASSERT_EQ(::setenv("VIRODADA_CONFIG_DIR", dir.path().c_str(), 1), 0);
    const fs::path bundle = dir.path() / "library" / "Standup";
    fs::create_directories(bundle);
    ASSERT_TRUE(recordings::initialize_at(bundle, "video.mp4", std::chrono::system_clock::now()));
    vd_test::write_file(bundle / "video.mp4", "not really a video");

    vd_test::WindowLoop loop;
    auto c = vd_test::FakeApp::base_config();
    c.out_dir = dir.path() / "library";
    auto s = loop.steps(c, dir.path());

    const ui::Color field = ui::settings_palette::kFieldBackground;
    const ui::Color selection = ui::settings_palette::kSelectionFill;
    std::string seen;
    std::string error;
    const bool filled = watch_main_window(
        std::move(s), loop, [](app::VirodadaApp& a) { a.setup.tab = 1; },
        [&](const ui::trace::Recording& trace, const vd_test::Screenshot& shot) {
            const ui::trace::Entry* search = trace.find("Search recordings");
            std::optional<ui::trace::Entry> row;
            for (const auto& e : trace.of(ui::trace::Kind::Choice))
                if (e.label == "Standup" && e.selected) row = e;
            if (!search || !row) return false;
            // Points near the right ends, away from the texts and the edges.
            const vd_test::Rgb in_field = shot.at(int(search->max.x) - 12, int(search->centre().y));
            const vd_test::Rgb in_row = shot.at(int(row->max.x) - 14, int(row->centre().y));
            seen = "field " + vd_test::describe(in_field) + ", row " + vd_test::describe(in_row);
            return vd_test::near(in_field, vd_test::Rgb{field.r, field.g, field.b}, 2) &&
                   vd_test::near(in_row, vd_test::Rgb{selection.r, selection.g, selection.b}, 2);
        },
        error);
    ::unsetenv("VIRODADA_CONFIG_DIR");
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_TRUE(filled) << "the screen showed " << seen;
}

// A row's tooltip holds the recording's whole name and detail line, wrapped
// inside the panel's window, not cut off by its edge; and it goes once the
// pointer has left the window, though nothing else happens in it then.
TEST(NoticeWindow, ARowsTooltipIsWholeInsideTheWindow) {
    vd_test::Desktop desk(vd_test::Desktop::Options{.window_manager = false, .width = 1280, .height = 900});
    ASSERT_FALSE(desk.failure()) << *desk.failure();
    vd_test::TempDir dir;
    ASSERT_EQ(::setenv("VIRODADA_CONFIG_DIR", dir.path().c_str(), 1), 0);
    const std::string name = "Quarterly planning review with the whole design team, the guests and their notes";
    const fs::path bundle = dir.path() / "library" / name;
    fs::create_directories(bundle);
    ASSERT_TRUE(recordings::initialize_at(bundle, "video.mp4", std::chrono::system_clock::now()));
    vd_test::write_file(bundle / "video.mp4", "not really a video");

    vd_test::WindowLoop loop;
    auto c = vd_test::FakeApp::base_config();
    c.out_dir = dir.path() / "library";
    auto s = loop.steps(c, dir.path());
    std::optional<ui::trace::Entry> tip;
    int first_line = 0, last_line = 0;
    bool pointed = false, whole = false, left = false;
    std::string error;
    const bool gone = watch_main_window(
        std::move(s), loop, [](app::VirodadaApp& a) { a.setup.tab = 1; },
        [&](const ui::trace::Recording& trace, const vd_test::Screenshot& shot) {
            const ui::trace::Entry* row = trace.find(name);
            if (!row || row->kind != ui::trace::Kind::Choice) return false;
            if (!pointed) {
                const ImVec2 at = row->centre();
                for (auto* w : desktop::Host::current()->windows())
                    if (w->title() == chrome::kMainTitle)
                        pointed = vd_test::Desktop::xdotool({"mousemove", "--window", std::to_string(w->native_id()),
                                                             std::to_string(int(at.x)), std::to_string(int(at.y))});
                return false;
            }
            std::optional<ui::trace::Entry> shown;
            for (const auto& e : trace.of(ui::trace::Kind::Text))
                if (e.label.starts_with(name + "\n")) shown = e;
            if (left) return !shown;
            if (!shown) return false;
            tip = shown;
            const int x0 = int(tip->min.x), x1 = int(tip->max.x), top = int(tip->min.y), bottom = int(tip->max.y);
            first_line = shot.lit_in(x0, x1, top, top + 8);
            last_line = shot.lit_in(x0, x1, bottom - 8, bottom);
            whole = tip->min.x >= 0 && tip->max.x <= shot.width && bottom <= shot.height && first_line > 0 &&
                    last_line > 0;
            if (!whole) return false;
            // Away from the window, to the side with room for the pointer.
            for (auto* w : desktop::Host::current()->windows()) {
                if (w->title() != chrome::kMainTitle) continue;
                const auto at = w->position();
                const int x = at.x > 200 ? at.x - 100 : at.x + w->size().width + 100;
                left = vd_test::Desktop::xdotool({"mousemove", std::to_string(x), std::to_string(at.y + 40)});
            }
            return false;
        },
        error);
    ::unsetenv("VIRODADA_CONFIG_DIR");
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_TRUE(pointed) << "the pointer could not be moved over the row";
    ASSERT_TRUE(tip) << "hovering the row showed no tooltip";
    ASSERT_TRUE(whole) << "the tooltip spans (" << tip->min.x << ", " << tip->min.y << ")–(" << tip->max.x << ", "
                       << tip->max.y << "); lit pixels: first line " << first_line << ", last line " << last_line;
    // Three lines at least: the name wrapped, then the detail line.
    EXPECT_GE(tip->max.y - tip->min.y, 2.5f * 13) << "the name is not wrapped";
    ASSERT_TRUE(left) << "the pointer could not be moved away";
    EXPECT_TRUE(gone) << "the tooltip stayed after the pointer left the window";
}

// KWin as the panel sees it: a compositing manager (the owner of the
// screen's _NET_WM_CM_S0) whose blur effect announces its property on the
// root window, as KWin's effects do (the atom as its own type, one byte).
class KwinAnnouncement {
public:
    KwinAnnouncement() {
        c_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c_)) return;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        const xcb_window_t owner = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, owner, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        const xcb_atom_t cm = intern("_NET_WM_CM_S0");
        const xcb_atom_t blur = intern("_KDE_NET_WM_BLUR_BEHIND_REGION");
        xcb_set_selection_owner(c_, owner, cm, XCB_CURRENT_TIME);
        const unsigned char dummy = 0;
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, screen->root, blur, blur, 8, 1, &dummy);
        auto* owned = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, cm), nullptr);
        ok_ = owned && owned->owner == owner;
        std::free(owned);
    }
    ~KwinAnnouncement() { xcb_disconnect(c_); }
    bool ok() const { return ok_; }
    // As KWin does when its blur effect is unloaded.
    void withdraw_blur() {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        xcb_delete_property(c_, screen->root, intern("_KDE_NET_WM_BLUR_BEHIND_REGION"));
        xcb_flush(c_);
    }

private:
    xcb_atom_t intern(const char* name) {
        auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(r);
        return a;
    }
    xcb_connection_t* c_ = nullptr;
    bool ok_ = false;
};

// The panel asks for blur behind it on every desktop; where KWin blurs, its
// fill is translucent, elsewhere opaque. A case a program: the look is given
// once per window of the program.
void panel_material(bool kwin_blurs) {
    // The panel's fill, as the main panel draws it.
    const vd_test::Rgb fill{19, 21, 26};
    vd_test::Desktop desk(vd_test::Desktop::Options{.window_manager = false, .width = 1280, .height = 900});
    ASSERT_FALSE(desk.failure()) << *desk.failure();
    std::optional<KwinAnnouncement> kwin;
    if (kwin_blurs) {
        kwin.emplace();
        ASSERT_TRUE(kwin->ok());
    }
    vd_test::TempDir dir;
    ASSERT_EQ(::setenv("VIRODADA_CONFIG_DIR", dir.path().c_str(), 1), 0);
    vd_test::WindowLoop loop;
    auto c = vd_test::FakeApp::base_config();
    c.out_dir = dir.path() / "library";
    auto s = loop.steps(c, dir.path());
    std::string asked, seen, error;
    const bool shown = watch_main_window(
        std::move(s), loop, [](app::VirodadaApp&) {},
        [&](const ui::trace::Recording&, const vd_test::Screenshot& shot) {
            for (auto* w : desktop::Host::current()->windows())
                if (w->title() == chrome::kMainTitle)
                    asked = vd_test::Desktop::xprop(w->native_id(), "_KDE_NET_WM_BLUR_BEHIND_REGION");
            // In the panel's left margin, halfway down: the fill alone.
            const vd_test::Rgb px = shot.at(8, shot.height / 2);
            seen = vd_test::describe(px);
            // Over a clear background, a translucent fill shows darker.
            return kwin_blurs ? px.r < fill.r && !vd_test::near(px, fill, 1) : vd_test::near(px, fill, 1);
        },
        error);
    ::unsetenv("VIRODADA_CONFIG_DIR");
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_TRUE(shown) << "the panel's fill showed " << seen;
    EXPECT_NE(asked.find("_KDE_NET_WM_BLUR_BEHIND_REGION(CARDINAL)"), std::string::npos) << asked;
}

TEST(NoticeWindow, ThePanelAsksForBlurAndIsOpaqueWhereNothingBlurs) { panel_material(false); }

TEST(NoticeWindow, ThePanelAsksForBlurAndStaysTranslucentWhereKwinBlurs) { panel_material(true); }

// KWin's blur unloaded while nothing on the desktop moves: the idle panel
// turns opaque within a second, with no input and no other window changing.
TEST(NoticeWindow, ThePanelFollowsTheBlurGoingWhileTheDesktopIsStill) {
    using namespace std::chrono;
    const vd_test::Rgb opaque{19, 21, 26};  // the panel's fill
    const ui::Color glass{19, 21, 26, 225};
    vd_test::Desktop desk(vd_test::Desktop::Options{.window_manager = false, .width = 1280, .height = 900});
    ASSERT_FALSE(desk.failure()) << *desk.failure();
    KwinAnnouncement kwin;
    ASSERT_TRUE(kwin.ok());
    vd_test::TempDir dir;
    ASSERT_EQ(::setenv("VIRODADA_CONFIG_DIR", dir.path().c_str(), 1), 0);
    vd_test::WindowLoop loop;
    auto c = vd_test::FakeApp::base_config();
    c.out_dir = dir.path() / "library";

    // What the main thread's frames saw, for the watching thread.
    std::mutex mu;
    std::optional<Clock::time_point> last_frame, opaque_at;
    bool translucent = false;
    int frames = 0;
    uint32_t window = 0;
    std::atomic<bool> done{false};
    auto after_frame = [&](app::VirodadaApp&, ImGuiContext&) {
        loop.turn();
        if (done) loop.quit();
        std::lock_guard lock(mu);
        last_frame = Clock::now();
        ++frames;
        const bool see_through = app::material::fill(glass) == glass;
        translucent = translucent || see_through;
        if (translucent && !see_through && !opaque_at) opaque_at = last_frame;
        for (auto* w : desktop::Host::current()->windows())
            if (w->title() == chrome::kMainTitle) window = w->native_id();
    };

    std::optional<milliseconds> followed;
    std::string watched;
    std::thread watch([&] {
        auto seen = [&](auto&& f) {
            std::lock_guard lock(mu);
            return f();
        };
        // The panel shows the blur for half a second.
        std::optional<Clock::time_point> since;
        const bool still = vd_test::wait_until(
            [&] {
                if (!since && seen([&] { return translucent; })) since = Clock::now();
                return since && Clock::now() - *since > 500ms;
            },
            60s);
        if (!still) {
            watched = seen([&] {
                return fmt::format("the panel never showed the blur and went still ({} frames, {})", frames,
                                   translucent ? "blurred" : "never blurred");
            });
        } else {
            const auto withdrawn = Clock::now();
            kwin.withdraw_blur();
            if (vd_test::wait_until([&] { return seen([&] { return opaque_at.has_value(); }); }, 5s))
                followed = duration_cast<milliseconds>(seen([&] { return *opaque_at; }) - withdrawn);
            const uint32_t id = seen([&] { return window; });
            if (auto shot = vd_test::Screenshot::of(std::to_string(id))) watched = vd_test::describe(shot->at(8, shot->height / 2));
        }
        done = true;
        // A frame for the loop to end in, should the change have woken none.
        const uint32_t id = seen([&] { return window; });
        vd_test::Desktop::xdotool({"mousemove", "--window", std::to_string(id), "30", "30"});
    });
    auto ran = app::frame::run(loop.steps(c, dir.path()), after_frame);
    watch.join();
    ::unsetenv("VIRODADA_CONFIG_DIR");
    ASSERT_TRUE(ran) << ran.error().to_string();
    ASSERT_TRUE(followed) << watched << "; no frame followed the blur's going within 5 s";
    EXPECT_LE(followed->count(), 1000) << "the panel followed after " << followed->count() << " ms";
    EXPECT_EQ(watched, vd_test::describe(opaque)) << "the panel's fill on the screen";
}

}  // namespace
