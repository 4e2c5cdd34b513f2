// How a take starts on the desktop, end to end: the program on a private X
// server with openbox (and a compositing manager where a case says so) and
// the test sound server. Its first pictures are the desktop without the
// panel and the countdown, a microphone that cannot be opened is said while
// the setting stays on, and a refused framed take leaves no capture-area
// guide behind.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/panel_trace.hpp"
#include "main/program_under_test.hpp"
#include "native/writer/probe.hpp"
#include "testing/child_process.hpp"
#include "testing/desktop.hpp"
#include "testing/rgb.hpp"
#include "testing/saved_take.hpp"
#include "testing/screenshot.hpp"
#include "testing/temp_dir.hpp"
#include "xtest/fresh_pulse.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280, kHeight = 800;
// The desktop behind every window; nothing of ours is drawn in it.
constexpr int kRoot[3] = {0x20, 0x60, 0xb0};

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    bool holds(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
    Box grown(int by) const { return {x - by, y - by, w + 2 * by, h + 2 * by}; }
    Box joined(const Box& o) const {
        const int x0 = std::min(x, o.x), y0 = std::min(y, o.y);
        return {x0, y0, std::max(x + w, o.x + o.w) - x0, std::max(y + h, o.y + o.h) - y0};
    }
};

std::optional<Box> visible_window(const std::string& name) {
    auto place = vd_test::visible_window_place(name);
    if (!place) return std::nullopt;
    return Box{place->x, place->y, place->width, place->height};
}

class TakeOnTheDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test sound server: run under scripts/test";
        fs::create_directories(tmp.path() / "config");
    }

    void open_desktop(bool compositor) {
        desk = std::make_unique<vd_test::Desktop>(vd_test::Desktop::Options{
            .window_manager = true, .width = kWidth, .height = kHeight, .compositor = compositor});
        ASSERT_FALSE(desk->failure()) << *desk->failure();
        char colour[16];
        std::snprintf(colour, sizeof colour, "#%02x%02x%02x", kRoot[0], kRoot[1], kRoot[2]);
        ASSERT_TRUE(vd_test::run_tool({"xsetroot", "-solid", colour}));
    }

    void write_settings(const std::string& extra = "") { vd_test::program::write_settings(tmp.path(), extra); }

    fs::path library() const { return tmp.path() / "library"; }
    fs::path config() const { return tmp.path() / "config" / "config.toml"; }
    fs::path panel_file() const { return tmp.path() / "panel.txt"; }

    std::unique_ptr<vd_test::Child> start() { return vd_test::program::start(tmp.path(), panel_file()); }

    // A text of the panel's last frame that holds `part`.
    std::optional<std::string> panel_text(const std::string& part) const {
        for (const auto& w : vd_test::panel::read(panel_file()))
            if (w.label.find(part) != std::string::npos) return w.label;
        return std::nullopt;
    }

    static void keys(const char* chord) { ASSERT_TRUE(vd_test::Desktop::xdotool({"key", chord})) << chord; }
    static bool panel_shown() { return visible_window("^Virodada$").has_value(); }
    void wait_ready() { ASSERT_TRUE(vd_test::wait_until(panel_shown, 60s)) << "no visible Virodada window"; }
    static void hold(Clock::duration d) {
        const auto until = Clock::now() + d;
        vd_test::wait_until([&] { return Clock::now() >= until; },
                            std::chrono::duration_cast<std::chrono::milliseconds>(d) + 1s);
    }

    // Stops the take, waits until it is saved and the panel is back.
    fs::path stop_and_save() {
        keys("ctrl+shift+s");
        std::optional<fs::path> video;
        EXPECT_TRUE(
            vd_test::wait_until([&] { return (video = vd_test::saved_video(library())) && panel_shown(); }, 90s))
            << "no saved take";
        return video.value_or(fs::path());
    }

    static void end(std::unique_ptr<vd_test::Child> app) {
        ::kill(app->pid(), SIGTERM);
        auto ended = app->wait();
        EXPECT_EQ(ended.status, 0) << ended.err;
    }

    vd_test::TempDir tmp;
    std::unique_ptr<vd_test::Desktop> desk;
};

// The panel counts down over the desktop and then leaves the screen: the
// take's first pictures hold nothing of it, neither its countdown, nor its
// title bar, nor (with a compositing manager, which shows its last picture
// until it draws again) the panel's shadow or a stale picture of it; and
// the recording bar that appears with the take is left out from the first.
TEST_F(TakeOnTheDesktop, TheFirstPicturesAreTheDesktopWithoutThePanel) {
    struct Case {
        const char* name;
        bool compositor;
        // The compositing manager draws nothing from the countdown until
        // a moment after the panel went, as a busy one is late to draw.
        bool stalls;
    };
    for (const Case c : {Case{"openbox", false, false}, Case{"openbox and a compositing manager", true, false},
                         Case{"a compositing manager late to draw", true, true}}) {
        SCOPED_TRACE(c.name);
        open_desktop(c.compositor);
        write_settings();
        std::error_code ec;
        fs::remove_all(library(), ec);
        // The panel opens at the pointer.
        ASSERT_TRUE(vd_test::Desktop::xdotool({"mousemove", "420", "380"}));
        auto app = start();
        wait_ready();
        // The pointer is drawn into the pictures: it goes to a corner.
        ASSERT_TRUE(vd_test::Desktop::xdotool({"mousemove", std::to_string(kWidth - 4), std::to_string(kHeight - 4)}));
        // Where the panel is while it counts down, until the bar of the
        // recording take shows.
        std::optional<Box> panel = visible_window("^Virodada$"), hud;
        ASSERT_TRUE(panel);
        keys("ctrl+shift+r");
        if (c.stalls) {
            ASSERT_EQ(::kill(desk->compositor_pid(), SIGSTOP), 0);
            ASSERT_TRUE(vd_test::wait_until([&] {
                if (auto p = visible_window("^Virodada$")) {
                    panel = panel->joined(*p);
                    return false;
                }
                return true;
            }, 60s)) << "the panel did not go";
            hold(300ms);
            ASSERT_EQ(::kill(desk->compositor_pid(), SIGCONT), 0);
        }
        ASSERT_TRUE(vd_test::wait_until([&] {
            if (auto p = visible_window("^Virodada$")) panel = panel->joined(*p);
            return (hud = visible_window("^Virodada recording$")).has_value();
        }, 60s)) << "the take did not start recording";
        hold(2s);
        const fs::path video = stop_and_save();
        ASSERT_FALSE(video.empty());
        end(std::move(app));

        // The desktop as the take shows it a second in, long after the
        // panel went (a compositing manager draws a desktop of its own
        // colour), against the first four pictures.
        const auto pictures = vd_test::decode_video(video, 0, 45);
        ASSERT_GE(pictures.size(), 31u);
        const auto& later = pictures[30];
        // Where the panel, its frame and its shadow were, away from the
        // bar (ours, with a shadow of its own) and the capture indicator
        // along the screen's edges.
        const Box around = panel->grown(56);
        const Box bar = hud->grown(40);
        const Box inner{24, 24, kWidth - 48, kHeight - 48};
        // The bar is left out of every picture, its first ones too: none
        // shows its green Mic button.
        for (size_t i = 0; i < 15; ++i) {
            int green = 0;
            for (int y = hud->y; y < hud->y + hud->h; ++y) {
                for (int x = hud->x; x < hud->x + hud->w; ++x) {
                    const uint8_t* px = pictures[i].at(x, y);
                    if (vd_test::near({px[0], px[1], px[2]}, {48, 209, 88}, 40)) ++green;
                }
            }
            EXPECT_EQ(green, 0) << "picture " << i << " shows the recording bar";
        }
        for (size_t i = 0; i < 4; ++i) {
            const auto& p = pictures[i];
            ASSERT_EQ(p.width, kWidth);
            ASSERT_EQ(p.height, kHeight);
            int looked = 0, other = 0;
            std::string first;
            const int y0 = std::max(around.y, inner.y), y1 = std::min(around.y + around.h, inner.y + inner.h);
            const int x0 = std::max(around.x, inner.x), x1 = std::min(around.x + around.w, inner.x + inner.w);
            for (int y = y0; y < y1; y += 2) {
                for (int x = x0; x < x1; x += 2) {
                    if (bar.holds(x, y)) continue;
                    ++looked;
                    const uint8_t* px = p.at(x, y);
                    const uint8_t* desktop = later.at(x, y);
                    const vd_test::Rgb seen{px[0], px[1], px[2]}, want{desktop[0], desktop[1], desktop[2]};
                    if (vd_test::near(seen, want, 40)) continue;
                    if (++other == 1) {
                        first = std::to_string(x) + "," + std::to_string(y) + " " + vd_test::describe(seen) +
                                " for " + vd_test::describe(want);
                    }
                }
            }
            ASSERT_GT(looked, 10000);
            EXPECT_EQ(other, 0) << "picture " << i << ": " << other << " of " << looked
                                << " pixels where the panel was are not the desktop, first " << first;
        }
        desk.reset();
    }
}

// A microphone that cannot be opened: the take records without it and the
// panel says why in words the user can act on, while the setting stays on.
TEST_F(TakeOnTheDesktop, AMicrophoneThatCannotBeOpenedIsSaidAndTheSettingStays) {
    struct Case {
        const char* name;
        std::string settings;
        // Makes the sound server as the case needs it.
        std::vector<std::string> pactl;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"the chosen microphone is not connected", "mic = true\nmic_id = \"vd_unplugged\"\n", {},
         "Recorded without the microphone: the chosen microphone is not connected."},
        // With no microphone the server's default input is the speakers'
        // monitor, which must not be recorded as the microphone.
        {"there is no microphone", "mic = true\n", {"pactl", "set-default-source", "vd_speakers.monitor"},
         "Recorded without the microphone: no microphone was found."},
    };
    open_desktop(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.pactl.empty()) {
            ASSERT_TRUE(vd_test::run_tool(c.pactl)) << "pactl";
        }
        write_settings(c.settings);
        std::error_code ec;
        fs::remove_all(library(), ec);
        auto app = start();
        wait_ready();
        keys("ctrl+shift+r");
        ASSERT_TRUE(vd_test::wait_until([] { return visible_window("^Virodada recording$").has_value(); }, 60s))
            << "the take did not start recording";
        hold(1s);
        ASSERT_FALSE(stop_and_save().empty());
        std::optional<std::string> said;
        EXPECT_TRUE(vd_test::wait_until([&] { return (said = panel_text("without the microphone")).has_value(); }, 20s))
            << vd_test::read_file(panel_file());
        if (said) {
            EXPECT_TRUE(said->starts_with(c.says)) << *said;
        }
        const std::string settings = vd_test::read_file(config());
        EXPECT_NE(settings.find("\nmic = true\n"), std::string::npos) << settings;
        end(std::move(app));
    }
}

// A sound server that takes connections and answers nothing (stopped with
// SIGSTOP) holds up neither the panel nor its Cancel: the countdown ends
// at once when cancelled. A take left alone starts without the sound, the
// panel says what was left out, and both settings stay on.
TEST_F(TakeOnTheDesktop, AFrozenSoundServerHoldsUpNeitherCancelNorTheTake) {
    vd_test::FreshPulse server(VD_SOURCE_DIR);
    ASSERT_TRUE(server.ok() && server.pid() > 0);
    open_desktop(false);
    write_settings("mic = true\nsystem_audio = true\n");
    auto app = start();
    wait_ready();
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    struct Resume {
        int pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{server.pid()};
    // How long a Cancel may take to end the countdown (within its 3 s: a
    // take that started instead shows its recording bar), and a take to
    // start.
    constexpr auto kCancelBound = 3s;
    constexpr auto kStartBound = 15s;
    keys("ctrl+shift+r");
    vd_test::panel::click(panel_file(), "Cancel");
    EXPECT_TRUE(vd_test::wait_until([&] { return !vd_test::panel::find(panel_file(), "Cancel"); }, kCancelBound))
        << "the countdown still runs after its Cancel:\n" << vd_test::read_file(panel_file());
    EXPECT_FALSE(visible_window("^Virodada recording$")) << "the take started after its Cancel";
    EXPECT_FALSE(vd_test::saved_video(library()));

    keys("ctrl+shift+r");
    ASSERT_TRUE(vd_test::wait_until([] { return visible_window("^Virodada recording$").has_value(); }, kStartBound))
        << "the take did not start recording\n" << vd_test::read_file(panel_file());
    ASSERT_FALSE(stop_and_save().empty());
    for (const char* part : {"without the microphone: the sound server did not answer",
                             "without the system audio: the sound server did not answer"}) {
        EXPECT_TRUE(vd_test::wait_until([&] { return panel_text(part).has_value(); }, 20s))
            << part << "\n" << vd_test::read_file(panel_file());
    }
    const std::string settings = vd_test::read_file(config());
    EXPECT_NE(settings.find("\nmic = true\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("\nsystem_audio = true\n"), std::string::npos) << settings;
    end(std::move(app));
}

// The countdown's figures are drawn sharp at their size, as the other text
// is: across a digit's edge the panel's dark fill turns to the digit's red
// within a pixel or two, where a small glyph scaled up (about eight times)
// blurs it over several. Read from a picture of the screen while it counts.
TEST_F(TakeOnTheDesktop, TheCountdownsFiguresAreSharp) {
    open_desktop(false);
    write_settings();
    auto app = start();
    wait_ready();
    // The digit's colours, as the countdown paints them.
    constexpr vd_test::Rgb kFill{14, 14, 16}, kDigit{229, 72, 77};
    // How far each pixel of the panel is from the fill towards the digit
    // (0 to 1), when it lies on the line between them.
    auto toward_digit = [&](vd_test::Rgb c) -> std::optional<double> {
        const double t = double(c.r - kFill.r) / double(kDigit.r - kFill.r);
        if (t < -0.05 || t > 1.05) return std::nullopt;
        const vd_test::Rgb on_line{uint8_t(kFill.r + t * (kDigit.r - kFill.r)),
                                   uint8_t(kFill.g + t * (kDigit.g - kFill.g)),
                                   uint8_t(kFill.b + t * (kDigit.b - kFill.b))};
        if (!vd_test::near(c, on_line, 12)) return std::nullopt;
        return t;
    };
    // Of the pixels a digit touches (a quarter of the way to its red or
    // more), those that are neither the fill nor the red: its edge.
    int touched = 0, edge = 0;
    keys("ctrl+shift+r");
    ASSERT_TRUE(vd_test::wait_until([&] {
        // The panel counts down in its window, which may change its size.
        const std::optional<Box> panel = visible_window("^Virodada$");
        const auto shot = vd_test::Screenshot::of();
        if (!panel || !shot) return false;
        touched = edge = 0;
        int fill = 0, all = 0;
        for (int y = std::max(panel->y, 0); y < std::min(panel->y + panel->h, shot->height); ++y) {
            for (int x = std::max(panel->x, 0); x < std::min(panel->x + panel->w, shot->width); ++x) {
                ++all;
                const auto t = toward_digit(shot->at(x, y));
                if (t && *t < 0.05) ++fill;
                if (!t || *t < 0.25) continue;
                ++touched;
                if (*t < 0.85) ++edge;
            }
        }
        // The countdown's fill behind a whole digit, whose strokes at 112
        // points cover a thousand pixels or more (the panel's own red button
        // is on another background).
        return 2 * fill > all && touched > 600;
    }, 60s)) << "no countdown figure on the screen (" << touched << " pixels of it)";
    const double share = double(edge) / double(touched);
    EXPECT_LT(share, 0.3) << edge << " of " << touched << " pixels of the figure are its blurred edge";
    ASSERT_TRUE(vd_test::wait_until([] { return visible_window("^Virodada recording$").has_value(); }, 60s))
        << "the take did not start recording";
    hold(1s);
    ASSERT_FALSE(stop_and_save().empty());
    end(std::move(app));
}

// A framed take whose saved camera is missing is refused before anything
// of the take is shown: no capture-area guide covers the panel's offer to
// record without the camera, which then starts the take.
TEST_F(TakeOnTheDesktop, ARefusedFramedTakeLeavesNoGuide) {
    open_desktop(false);
    // No test camera in the program's environment: the saved one is gone.
    write_settings("frame = \"portrait\"\nbubble = true\ncamera_id = \"test:camera\"\n");
    auto app = start();
    wait_ready();
    keys("ctrl+shift+r");
    ASSERT_TRUE(
        vd_test::wait_until([&] { return vd_test::panel::find(panel_file(), "Record without the camera"); }, 60s))
        << vd_test::read_file(panel_file());
    EXPECT_TRUE(panel_text("is not connected"));
    // The guide would be drawn in the refusal's own frame; it has had a
    // few seconds of frames to appear.
    EXPECT_FALSE(vd_test::wait_until([] { return visible_window("^Virodada capture area$").has_value(); }, 3s))
        << "a guide is open for a take that did not start";

    vd_test::panel::click(panel_file(), "Record without the camera");
    ASSERT_TRUE(vd_test::wait_until([] { return visible_window("^Virodada recording$").has_value(); }, 60s))
        << "the take did not start recording";
    // As the other takes here, the take runs a moment before it is stopped:
    // a stop pressed the instant the bar shows was now and then not heard.
    hold(1s);
    ASSERT_FALSE(stop_and_save().empty());
    end(std::move(app));
}

}  // namespace
