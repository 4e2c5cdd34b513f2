// Overlays, shapes, the capture indicator and the main window's options on a
// real X server with a window manager, read back with the X tools.

#include <gtest/gtest.h>

#include "app/material/material.hpp"
#include "app/native/native.hpp"
#include "chrome/chrome.hpp"
#include "focus/focus.hpp"
#include "linux_rt/linux_rt.hpp"
#include "overlay/capture_indicator.hpp"
#include "overlay/linux.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/desktop/x11_window.hpp"
#include "testing/demo_window.hpp"
#include "testing/desktop.hpp"
#include "xtest/x_windows.hpp"

namespace {

using namespace std::chrono_literals;
using namespace virodada;
using desktop::Host;
using desktop::WindowOptions;
using vd_test::Demo;
using vd_test::Desktop;
namespace ov = overlay::linux;
using overlay::capture_indicator::Indicator;

struct OverlayTest : ::testing::Test {
    void SetUp() override {
        linux_rt::set_main_thread();
        ASSERT_FALSE(desktop.failure()) << *desktop.failure();
        auto h = Host::init();
        ASSERT_TRUE(h) << h.error().to_string();
        host = std::move(*h);
    }
    void TearDown() override {
        indicator.reset();
        owned.clear();
        host.reset();
    }

    Demo& open(WindowOptions o) {
        auto& d = owned.emplace_back(std::make_unique<Demo>());
        auto w = host->open(o);
        EXPECT_TRUE(w) << w.error().to_string();
        d->window = std::move(*w);
        return *d;
    }
    // An unmanaged window at a fixed place, so a test knows what is where.
    Demo& open_at(const std::string& title, desktop::Point at, desktop::Size size, std::array<float, 4> colour) {
        return open({.title = title, .size = size, .position = at, .decorated = false, .focus_on_show = false,
                     .unmanaged = true, .clear_colour = colour});
    }
    void turn() {
        std::vector<Demo*> demos;
        for (auto& d : owned) demos.push_back(d.get());
        vd_test::turn(*host, demos);
    }
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        return vd_test::wait_until(done, limit, [&] { turn(); });
    }
    static bool viewable(uint32_t w) { return Desktop::xwininfo(w).find("IsViewable") != std::string::npos; }
    static bool click_at(int x, int y) {
        return Desktop::xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    }
    // `count` screen pixels rightwards from (x, y), each as "#RRGGBB"; empty
    // when the screen cannot be read.
    static std::vector<std::string> row(int y, int x, int count) {
        auto out = vd_test::run_tool({"import", "-window", "root", "-crop",
                                      std::to_string(count) + "x1+" + std::to_string(x) + "+" + std::to_string(y),
                                      "+repage", "-depth", "8", "txt:-"});
        std::vector<std::string> colours;
        if (!out) return colours;
        for (size_t at = out->find("  #"); at != std::string::npos; at = out->find("  #", at + 3)) {
            colours.push_back(out->substr(at + 2, 7));
        }
        if (colours.size() != size_t(count)) colours.clear();
        return colours;
    }
    static std::string pixel(int x, int y) {
        auto one = row(y, x, 1);
        return one.empty() ? "" : one[0];
    }
    static std::string join(const std::vector<std::string>& parts) {
        std::string out;
        for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
        return out;
    }

    Desktop desktop;
    std::unique_ptr<Host> host;
    std::vector<std::unique_ptr<Demo>> owned;
    std::optional<Indicator> indicator;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(OverlayTest, MainWindowOptionsReadBack) {
    auto& main = open(app::native::options(chrome::kMainTitle, false));
    uint32_t id = main.window->native_id();
    ASSERT_TRUE(run_until([&] { return viewable(id); }));
    auto info = Desktop::xwininfo(id);
    EXPECT_TRUE(has(info, "Width: 380")) << info;
    EXPECT_TRUE(has(info, "Height: 560")) << info;
    EXPECT_TRUE(has(info, "Depth: 32")) << "a transparent window needs an ARGB visual: " << info;
    // Not resizable: the window manager is told its smallest and largest
    // size are both its size.
    auto hints = Desktop::xprop(id, "WM_NORMAL_HINTS");
    EXPECT_TRUE(has(hints, "minimum size: 380 by 560")) << hints;
    EXPECT_TRUE(has(hints, "maximum size: 380 by 560")) << hints;
    EXPECT_TRUE(has(Desktop::xprop(id, "WM_CLASS"), "\"virodada\", \"com.velmora.virodada\""));
    EXPECT_TRUE(has(Desktop::xprop(id, "_NET_WM_PID"), std::to_string(::getpid())));
    EXPECT_TRUE(has(Desktop::xprop(id, "_NET_WM_NAME"), "\"Virodada\""));
    EXPECT_TRUE(has(Desktop::xprop(id, "_NET_WM_ICON"), "_NET_WM_ICON(CARDINAL)"));

    auto& hidden = open(app::native::options("Virodada hidden", true));
    for (int i = 0; i < 5; ++i) turn();
    EXPECT_FALSE(viewable(hidden.window->native_id()));
}

TEST_F(OverlayTest, IconIsOurDiscOnADarkRoundedSquare) {
    auto icon = app::native::icon();
    ASSERT_EQ(icon.rgba.size(), size_t(icon.width) * icon.height * 4);
    auto at = [&](int x, int y) { return &icon.rgba[(size_t(y) * icon.width + x) * 4]; };
    int c = icon.width / 2;
    EXPECT_EQ(at(c, c)[0], 176);               // the disc
    EXPECT_EQ(at(c, icon.height / 12)[0], 14);  // the square around it
    EXPECT_EQ(at(0, 0)[3], 0);                  // the rounded corner is clear
}

TEST_F(OverlayTest, ConfigureAndLevelsSetTheWindowManagerStates) {
    auto& hud = open({.title = std::string(chrome::kRecordingTitle), .size = {300, 80}, .decorated = false});
    auto& guide = open({.title = std::string(chrome::kCaptureAreaTitle), .size = {200, 200}, .decorated = false});
    ASSERT_TRUE(run_until([&] { return viewable(hud.window->native_id()) && viewable(guide.window->native_id()); }));

    ov::configure(chrome::kRecordingTitle, {0, 0, 300, 30}, 1.f);
    ov::raise_over_cover(chrome::kRecordingTitle, false);
    ov::prepare(chrome::kCaptureAreaTitle, overlay::Vec2{0, 0}, {1280, 800});
    ov::configure(chrome::kCaptureAreaTitle, overlay::Region::empty(), 1.f);
    ov::cover_display(chrome::kCaptureAreaTitle);

    auto states = [](const Demo& d) { return Desktop::xprop(d.window->native_id(), "_NET_WM_STATE"); };
    ASSERT_TRUE(run_until([&] {
        auto h = states(hud), g = states(guide);
        return has(h, "_NET_WM_STATE_SKIP_TASKBAR") && has(h, "_NET_WM_STATE_SKIP_PAGER") &&
               has(h, "_NET_WM_STATE_ABOVE") && has(g, "_NET_WM_STATE_ABOVE") && has(g, "_NET_WM_STATE_FULLSCREEN");
    })) << states(hud) << "\n" << states(guide);
    EXPECT_FALSE(has(states(hud), "_NET_WM_STATE_FULLSCREEN"));
    // Sticky: openbox shows it as being on every desktop.
    ASSERT_TRUE(run_until([&] {
        return has(Desktop::xprop(hud.window->native_id(), "_NET_WM_DESKTOP"), "4294967295") &&
               has(Desktop::xprop(guide.window->native_id(), "_NET_WM_DESKTOP"), "4294967295");
    }));
    EXPECT_EQ(ov::level(chrome::kRecordingTitle), ov::kFloatingLevel);
    EXPECT_EQ(ov::level(chrome::kCaptureAreaTitle), ov::kCoverLevel);
    ASSERT_TRUE(run_until([&] { return ov::position(chrome::kCaptureAreaTitle) == overlay::Vec2{0, 0}; }));

    // While the capture area is edited the HUD goes above the cover.
    ov::raise_over_cover(chrome::kRecordingTitle, true);
    EXPECT_EQ(ov::level(chrome::kRecordingTitle), ov::kAboveCoverLevel);
    // Off the main thread nothing happens and nothing is found.
    std::optional<int> seen = 1;
    spawn_named("vd-not-main", [&] {
        ov::raise_over_cover(chrome::kRecordingTitle, false);
        seen = ov::level(chrome::kRecordingTitle);
    }).join();
    EXPECT_EQ(seen, std::nullopt);
    EXPECT_EQ(ov::level(chrome::kRecordingTitle), ov::kAboveCoverLevel);
    EXPECT_EQ(ov::level("no such window"), std::nullopt);
}

// openbox keeps a focused full-screen window above "above" ones: the
// recording bar raised over the cover stays above it all the same, as a
// window that belongs to it, and the cover keeps the keyboard. Back at its
// own level the bar belongs to none again.
TEST_F(OverlayTest, TheBarRaisedOverTheCoverStaysAboveItAndTheCoverKeepsTheKeys) {
    const std::array<float, 4> red{1, 0, 0, 1}, green{0, 1, 0, 1};
    auto& hud = open({.title = std::string(chrome::kRecordingTitle), .size = {300, 80}, .position = desktop::Point{400, 300},
                      .decorated = false, .focus_on_show = false, .clear_colour = green});
    auto& guide = open({.title = std::string(chrome::kCaptureAreaTitle), .size = {1280, 800}, .decorated = false,
                        .clear_colour = red});
    ASSERT_TRUE(run_until([&] { return viewable(hud.window->native_id()) && viewable(guide.window->native_id()); }));
    ov::configure(chrome::kRecordingTitle, {0, 0, 300, 20}, 1.f);
    ov::configure(chrome::kCaptureAreaTitle, overlay::Region::empty(), 1.f);
    ov::prepare(chrome::kCaptureAreaTitle, overlay::Vec2{0, 0}, {1280, 800});
    ov::cover_display(chrome::kCaptureAreaTitle);
    ov::raise_over_cover(chrome::kRecordingTitle, true);
    // An overlay is see-through where it draws nothing; these draw their colour.
    hud.window->set_clear_colour(green);
    guide.window->set_clear_colour(red);
    hud.window->request_repaint();
    guide.window->request_repaint();
    desktop::x11::activate(guide.window->native_id());
    const auto hud_id = hud.window->native_id(), guide_id = guide.window->native_id();
    auto fullscreen = [&] { return has(Desktop::xprop(guide_id, "_NET_WM_STATE"), "_NET_WM_STATE_FULLSCREEN"); };
    auto hud_place = [&] { return hud.window->position(); };
    // The bar's middle, wherever the manager put it.
    auto bar_pixel = [&] {
        const auto at = hud_place();
        return pixel(at.x + 150, at.y + 40);
    };
    const std::string bar_colour = "#00FF00";
    EXPECT_TRUE(run_until([&] {
        ov::raise_over_cover(chrome::kRecordingTitle, true);
        ov::cover_display(chrome::kCaptureAreaTitle);
        return fullscreen() && guide.window->focused() && bar_pixel() == bar_colour;
    }, 15s)) << "fullscreen " << fullscreen() << ", guide focused " << guide.window->focused() << ", bar shows "
             << bar_pixel() << " at " << hud_place().x << "," << hud_place().y << ", the cover shows " << pixel(100, 700)
             << "\n" << Desktop::xprop(hud_id, "WM_TRANSIENT_FOR");
    char guide_hex[16];
    std::snprintf(guide_hex, sizeof guide_hex, "%#x", unsigned(guide_id));
    EXPECT_TRUE(has(Desktop::xprop(hud_id, "WM_TRANSIENT_FOR"), guide_hex))
        << Desktop::xprop(hud_id, "WM_TRANSIENT_FOR");
    // Typed keys still go to the cover.
    ASSERT_TRUE(Desktop::xdotool({"type", "ok"}));
    EXPECT_TRUE(run_until([&] { return guide.typed == "ok"; })) << "the cover got \"" << guide.typed << "\"";
    EXPECT_EQ(hud.typed, "");

    ov::raise_over_cover(chrome::kRecordingTitle, false);
    EXPECT_TRUE(run_until([&] {
        ov::raise_over_cover(chrome::kRecordingTitle, false);
        return !has(Desktop::xprop(hud_id, "WM_TRANSIENT_FOR"), "window id");
    })) << Desktop::xprop(hud_id, "WM_TRANSIENT_FOR");
}

TEST_F(OverlayTest, DraggingTheRegionMovesTheWindowAndOtherClicksReachIt) {
    auto& hud = open_at(std::string(chrome::kRecordingTitle), {200, 200}, {300, 100}, {0.2f, 0.2f, 0.2f, 1});
    ASSERT_TRUE(run_until([&] { return viewable(hud.window->native_id()); }));
    ov::configure(chrome::kRecordingTitle, {0, 0, 150, 20}, 2.f);  // 300 × 40 window points

    ASSERT_TRUE(Desktop::xdotool({"mousemove", "210", "210", "mousedown", "1"}));
    ASSERT_TRUE(Desktop::xdotool({"mousemove", "260", "240"}));
    ASSERT_TRUE(Desktop::xdotool({"mouseup", "1"}));
    ASSERT_TRUE(run_until([&] { return hud.window->position() == desktop::Point{250, 230}; }))
        << hud.window->position().x << "," << hud.window->position().y;
    EXPECT_EQ(hud.clicks, 0) << "a drag is not a click";

    // Below the region the click goes to the window's own content.
    ASSERT_TRUE(click_at(300, 300));
    ASSERT_TRUE(run_until([&] { return hud.clicks == 1; }));
    EXPECT_EQ(hud.window->position(), (desktop::Point{250, 230}));
}

// Moves sent faster than the window manager answers them must each count in
// full, whether or not the window has reached the last place asked of it
// when the next motion arrives; so must slow ones, each followed before the
// next. The window is read mid-drag, so it is seen to follow, not just to
// land at the end.
TEST_F(OverlayTest, MovesDuringOneDragAddUpAtAnyPace) {
    struct Case {
        const char* name;
        bool managed;
    };
    for (auto c : {Case{"unmanaged", false}, Case{"managed by openbox", true}}) {
        SCOPED_TRACE(c.name);
        auto& hud = open({.title = std::string(chrome::kRecordingTitle), .size = {300, 100}, .position = desktop::Point{200, 200},
                          .decorated = false, .focus_on_show = false, .unmanaged = !c.managed,
                          .clear_colour = {0.2f, 0.2f, 0.2f, 1}});
        ASSERT_TRUE(run_until([&] { return viewable(hud.window->native_id()); }));
        ov::configure(chrome::kRecordingTitle, {0, 0, 300, 40}, 1.f);
        const auto start = hud.window->position();
        auto at = [&](int dx, int dy) { return desktop::Point{start.x + dx, start.y + dy}; };
        auto seen = [&] { return std::to_string(hud.window->position().x) + "," + std::to_string(hud.window->position().y); };
        auto moves = [&](std::initializer_list<desktop::Point> offsets) {
            std::vector<std::string> args;
            for (auto o : offsets) {
                args.insert(args.end(), {"mousemove", std::to_string(start.x + 10 + o.x), std::to_string(start.y + 10 + o.y)});
            }
            return Desktop::xdotool(args);
        };

        ASSERT_TRUE(Desktop::xdotool({"mousemove", std::to_string(start.x + 10), std::to_string(start.y + 10),
                                      "mousedown", "1"}));
        ASSERT_TRUE(run_until([&] { return ov::dragging(chrome::kRecordingTitle); })) << "the press began no drag";
        ASSERT_TRUE(moves({{10, 0}, {20, 5}, {30, 10}}));
        ASSERT_TRUE(run_until([&] { return hud.window->position() == at(30, 10); })) << seen();
        // Equal steps, each followed before the next: the pointer then stays
        // at the same place inside the window.
        for (desktop::Point step : {desktop::Point{40, 15}, {50, 20}, {60, 25}}) {
            ASSERT_TRUE(moves({step}));
            ASSERT_TRUE(run_until([&] { return hud.window->position() == at(step.x, step.y); }))
                << seen() << " after the step to " << step.x << "," << step.y;
        }
        ASSERT_TRUE(moves({{70, 30}, {80, 40}, {90, 50}, {100, 60}}));
        ASSERT_TRUE(Desktop::xdotool({"mouseup", "1"}));
        ASSERT_TRUE(run_until([&] { return !ov::dragging(chrome::kRecordingTitle); })) << "the release ended no drag";
        ASSERT_TRUE(run_until([&] { return hud.window->position() == at(100, 60); })) << seen();
        EXPECT_EQ(hud.clicks, 0) << "a drag is not a click";
        owned.clear();
    }
}

TEST_F(OverlayTest, ARoundWindowTakesClicksOnlyInsideItsCircle) {
    auto& under = open_at("under", {100, 100}, {400, 400}, {1, 1, 1, 1});
    auto& round = open_at(std::string(chrome::kCameraTitle), {150, 150}, {200, 200}, {0, 0, 1, 1});
    ASSERT_TRUE(run_until([&] { return viewable(under.window->native_id()) && viewable(round.window->native_id()); }));
    desktop::x11::shape_ellipse(round.window->native_id(), 200, 200);

    ASSERT_TRUE(click_at(155, 155));  // inside the square, outside the circle
    ASSERT_TRUE(run_until([&] { return under.clicks == 1; }));
    ASSERT_TRUE(click_at(250, 250));
    ASSERT_TRUE(run_until([&] { return round.clicks == 1; }));
    EXPECT_EQ(under.clicks, 1);
    ASSERT_TRUE(run_until([&] { return pixel(155, 155) == "#FFFFFF" && pixel(250, 250) == "#0000FF"; }))
        << pixel(155, 155) << " " << pixel(250, 250);
}

// The indicator is redrawn from the frame loop, as the application calls
// it once a frame; the window under it repaints whatever the indicator's
// mapping, shaping or hiding exposed.
TEST_F(OverlayTest, CaptureIndicatorBordersTheAreaAndLetsClicksThrough) {
    auto& under = open_at("under", {0, 0}, {640, 480}, {1, 1, 1, 1});
    ASSERT_TRUE(run_until([&] { return pixel(250, 200) == "#FFFFFF"; })) << "the window under it is painted";
    const overlay::RectF area{100, 100, 300, 200};
    bool paused = false;
    indicator.emplace();
    // Waits for `done` while the indicator is updated on every turn.
    auto shown = [&](const std::function<bool()>& done) {
        return run_until([&] {
            indicator->update(area, paused);
            return done();
        });
    };
    indicator->update(area, paused);
    ASSERT_TRUE(indicator->shown());
    // Four thin windows, one along each edge: none of ours lies inside the
    // border, whatever a desktop makes of shapes.
    const auto ids = indicator->native_ids();
    ASSERT_EQ(ids.size(), 4u);
    for (uint32_t id : ids) {
        EXPECT_TRUE(has(Desktop::xprop(id, "_NET_WM_NAME"), "\"Virodada capture boundary\""));
        const auto info = Desktop::xwininfo(id);
        EXPECT_TRUE(has(info, "Width: 4\n") || has(info, "Height: 4\n")) << info;
    }

    // Along a row across the left edge (x 98 to 105) and one across the
    // bottom-right corner (x 394 to 401, two rows above the bottom): the
    // inner border (state colour) over the outer one (black at 70 %, which
    // stays black with no compositing manager), both inside the area. Around
    // and inside the ring the window under it shows.
    auto ring_in = [&](const std::string& c) {
        const std::string w = "#FFFFFF", k = "#000000";
        return row(150, 98, 8) == std::vector{w, w, c, c, k, k, w, w} &&
               row(297, 394, 8) == std::vector{k, k, k, k, c, c, w, w} && pixel(250, 200) == w;
    };
    auto seen = [&] { return join(row(150, 98, 8)) + " / " + join(row(297, 394, 8)) + " / " + pixel(250, 200); };
    ASSERT_TRUE(shown([&] { return ring_in("#00D3B2"); })) << seen();

    // Clicks on the border and inside it reach the window under it.
    ASSERT_TRUE(click_at(101, 150));
    ASSERT_TRUE(shown([&] { return under.clicks == 1; }));
    ASSERT_TRUE(click_at(250, 200));
    ASSERT_TRUE(shown([&] { return under.clicks == 2; }));

    paused = true;
    ASSERT_TRUE(shown([&] { return ring_in("#F4B847"); })) << seen();
    EXPECT_EQ(indicator->native_ids(), ids) << "pausing only recolours";

    // A recording bar lying across the left edge (y 140 to 160): the border
    // goes round it, and is whole again once the bar has gone.
    const std::vector<overlay::RectF> bar{{90, 140, 60, 20}};
    auto cut = [&] { return join(row(150, 98, 8)) + " / " + join(row(130, 98, 8)); };
    const std::string left_edge = join({"#FFFFFF", "#FFFFFF", "#F4B847", "#F4B847", "#000000", "#000000", "#FFFFFF", "#FFFFFF"});
    ASSERT_TRUE(run_until([&] {
        indicator->update(area, paused, bar);
        return join(row(150, 98, 8)) == join(std::vector<std::string>(8, "#FFFFFF")) && join(row(130, 98, 8)) == left_edge;
    })) << cut();
    EXPECT_EQ(indicator->native_ids(), ids) << "the bar only cuts the edges";
    ASSERT_TRUE(shown([&] { return join(row(150, 98, 8)) == left_edge; })) << cut();

    indicator->update(overlay::RectF{100, 100, 1, 50}, true);
    EXPECT_FALSE(indicator->shown());
    ASSERT_TRUE(run_until([&] { return pixel(100, 150) == "#FFFFFF" && pixel(102, 150) == "#FFFFFF"; }))
        << pixel(100, 150);
    indicator->update(overlay::RectF{20, 20, 1.5f, 1.5f}, false);
    EXPECT_TRUE(indicator->shown());
    indicator->update(std::nullopt, false);
    EXPECT_FALSE(indicator->shown());
}

// Another program's window is one of our own making, with its own class and
// another process's id: xclock declines the input focus (its WM_HINTS say
// so and it offers no WM_TAKE_FOCUS), so openbox never makes it active.
TEST_F(OverlayTest, FocusHelpersFollowTheActiveWindow) {
    vd_test::XScreen screen;
    ASSERT_TRUE(screen.ok());
    screen.open({.x = 600, .y = 100, .w = 200, .h = 150, .rgb = 0x336699, .title = "other",
                 .app_class = "OtherApp", .pid = int(::getppid()), .managed = true});
    auto& main = open(app::native::options(chrome::kMainTitle, false));
    ASSERT_TRUE(run_until([&] { return viewable(main.window->native_id()); }));

    // Another program in front: named by its class; our window is not. The
    // window manager may still hand the focus to our newly mapped window
    // between two reads, so both are asked of one settled state.
    ASSERT_TRUE(run_until([&] {
        focus::linux::activate_bundle("OtherApp");
        return focus::linux::front_other_bundle() == "OtherApp" && focus::linux::setup_is_frontmost() == false &&
               focus::linux::front_other_bundle() == "OtherApp";
    })) << "front: " << focus::linux::front_other_bundle().value_or("(ours or none)");

    focus::linux::raise_setup();
    ASSERT_TRUE(run_until([&] { return focus::linux::setup_is_frontmost() == true; }));
    EXPECT_EQ(focus::linux::front_other_bundle(), std::nullopt);

    // Material: once per window; the second call finds it done.
    app::material::apply(chrome::kMainTitle);
    app::material::apply(chrome::kMainTitle);
    ASSERT_TRUE(run_until([&] { return main.frames.size() > 1; }));
}

// The panel's material follows the compositor while the app runs: opaque
// with nothing behind it to blur, see-through once a compositing manager
// runs and announces its blur on the root (as KWin's blur effect does, a
// property of its own name and type holding one byte), opaque again when the
// blur effect or the compositing manager goes.
TEST_F(OverlayTest, TheMaterialFollowsTheCompositorWhileTheAppRuns) {
    auto& main = open(app::native::options(chrome::kMainTitle, false));
    ASSERT_TRUE(run_until([&] { return viewable(main.window->native_id()); }));
    const ui::Color glass = ui::rgb(20, 20, 24).with_alpha(200);
    auto see_through = [&](bool want) {
        return run_until([&] {
            app::material::apply(chrome::kMainTitle);
            return (app::material::fill(glass) == glass) == want;
        });
    };
    ASSERT_TRUE(see_through(false)) << "no compositing manager runs";

    vd_test::XScreen screen;
    ASSERT_TRUE(screen.ok());
    constexpr std::string_view kBlur = "_KDE_NET_WM_BLUR_BEHIND_REGION";
    xcb_intern_atom_reply_t* interned = xcb_intern_atom_reply(
        screen.conn(), xcb_intern_atom(screen.conn(), 0, uint16_t(kBlur.size()), kBlur.data()), nullptr);
    ASSERT_TRUE(interned);
    const xcb_atom_t blur = interned->atom;
    std::free(interned);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(screen.conn())).data->root;
    auto announce = [&](bool on) {
        const uint8_t dummy = 0;
        if (on) {
            xcb_change_property(screen.conn(), XCB_PROP_MODE_REPLACE, root, blur, blur, 8, 1, &dummy);
        } else {
            xcb_delete_property(screen.conn(), root, blur);
        }
        screen.sync();
    };
    auto start_compositor = [&] {
        auto cm = sys::Child::start({"xcompmgr", "-c"}, {.in = sys::Stdio::null(), .out = sys::Stdio::null(),
                                                         .err = sys::Stdio::null(),
                                                         .env = {{"DISPLAY", desktop.display()}}});
        EXPECT_TRUE(cm) << cm.error().to_string();
        return cm ? std::move(*cm) : sys::Child{};
    };
    announce(true);
    EXPECT_TRUE(see_through(false)) << "a blur announced without a compositing manager blurs nothing";
    sys::Child cm = start_compositor();
    EXPECT_TRUE(see_through(true)) << "the compositing manager came with its blur";
    announce(false);
    EXPECT_TRUE(see_through(false)) << "the blur effect went";
    announce(true);
    EXPECT_TRUE(see_through(true)) << "the blur effect came back";
    cm.kill_and_reap();
    EXPECT_TRUE(see_through(false)) << "the compositing manager went";
    cm = start_compositor();
    EXPECT_TRUE(see_through(true)) << "the compositing manager came back";
    // The window asked for the blur behind it once, and keeps asking.
    EXPECT_TRUE(has(Desktop::xprop(main.window->native_id(), "_KDE_NET_WM_BLUR_BEHIND_REGION"), "CARDINAL"));
    announce(false);
    cm.kill_and_reap();
}

// A later X connection numbers its windows as the one before did: a window
// with the id of one already given its look, on a new server, is given it
// too. (The first connection of a process makes more resources than later
// ones, so it takes three servers for two to number the window alike.)
TEST(Material, IsGivenToAWindowOfALaterConnectionWithAnEarlierWindowsId) {
    linux_rt::set_main_thread();
    std::vector<uint32_t> ids;
    for (int server = 1; server <= 3; ++server) {
        SCOPED_TRACE("server " + std::to_string(server));
        Desktop desktop;
        ASSERT_FALSE(desktop.failure()) << *desktop.failure();
        auto h = Host::init();
        ASSERT_TRUE(h) << h.error().to_string();
        std::unique_ptr<Host> host = std::move(*h);
        Demo main;
        auto w = host->open(app::native::options(chrome::kMainTitle, false));
        ASSERT_TRUE(w) << w.error().to_string();
        main.window = std::move(*w);
        const uint32_t id = main.window->native_id();
        ids.push_back(id);
        auto asked = [&] { return Desktop::xprop(id, "_KDE_NET_WM_BLUR_BEHIND_REGION"); };
        EXPECT_TRUE(vd_test::wait_until(
            [&] {
                app::material::apply(chrome::kMainTitle);
                return has(asked(), "CARDINAL");
            },
            10s, [&] { vd_test::turn(*host, {&main}); }))
            << "no blur asked behind the window: " << asked();
    }
    EXPECT_TRUE(ids[1] == ids[0] || ids[2] == ids[0] || ids[2] == ids[1])
        << "no server numbered the window as another did, so this showed nothing: " << ids[0] << " " << ids[1]
        << " " << ids[2];
}

// The active window can belong to a program that has just ended; asking
// about a window that no longer exists must answer "nothing", not end us.
TEST_F(OverlayTest, AWindowThatIsGoneAnswersNothing) {
    auto& main = open(app::native::options(chrome::kMainTitle, false));
    ASSERT_TRUE(run_until([&] { return viewable(main.window->native_id()); }));
    const uint32_t gone = 0x7ffffff0;
    EXPECT_EQ(desktop::x11::wm_class(gone), std::nullopt);
    EXPECT_EQ(desktop::x11::pid_of(gone), std::nullopt);
    EXPECT_TRUE(desktop::x11::states(gone).empty());
    desktop::x11::raise(gone);
    // Still talking to the server afterwards.
    EXPECT_EQ(desktop::x11::wm_class(main.window->native_id()).has_value(), true);
}

}  // namespace
