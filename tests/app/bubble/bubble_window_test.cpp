// The camera bubble of the real program on a private X server with a window
// manager and the test camera: its round window over the desktop, its
// window-manager states, a drag that the settings and the take follow, and
// the editable take's two video tracks read back from the saved file.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "native/writer/probe.hpp"
#include "testing/child_process.hpp"
#include "testing/desktop.hpp"
#include "testing/saved_take.hpp"
#include "testing/screenshot.hpp"
#include "testing/temp_dir.hpp"
#include "xtest/x_windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kVirodada = fs::path(VD_BUILD_DIR) / "src/main/virodada";
constexpr int kWidth = 640, kHeight = 400;
// The desktop behind every window; nothing the camera sends is this colour.
constexpr int kRoot[3] = {0x20, 0x60, 0xb0};
constexpr int kDark[3] = {28, 28, 31};  // the bubble without a picture
constexpr int kSide = 216;

using vd_test::describe;
using vd_test::Rgb;
using vd_test::Screenshot;

bool near(Rgb c, const int want[3], int tolerance = 24) { return vd_test::near(c, {want[0], want[1], want[2]}, tolerance); }

Rgb picture_at(const vd_test::Picture& p, int screen_x, int screen_y) {
    const uint8_t* c = p.at(screen_x * p.width / kWidth, screen_y * p.height / kHeight);
    return {c[0], c[1], c[2]};
}

struct Window {
    std::string id;
    int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Window> find_window(const std::string& name) {
    auto ids = vd_test::run_tool({"xdotool", "search", "--onlyvisible", "--name", name});
    if (!ids || ids->empty()) return std::nullopt;
    Window w{ids->substr(0, ids->find('\n'))};
    auto geometry = vd_test::run_tool({"xdotool", "getwindowgeometry", "--shell", w.id});
    if (!geometry) return std::nullopt;
    auto value = [&](const std::string& key) {
        auto at = geometry->find("\n" + key + "=");
        return at == std::string::npos ? -1 : std::stoi(geometry->substr(at + key.size() + 2));
    };
    w.x = value("X");
    w.y = value("Y");
    w.width = value("WIDTH");
    w.height = value("HEIGHT");
    return w;
}

std::optional<double> saved_number(const std::string& settings, const std::string& key) {
    auto at = settings.find("\n" + key + " = ");
    if (at == std::string::npos) return std::nullopt;
    return std::stod(settings.substr(at + key.size() + 4));
}

class Bubble : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test sound server: run under scripts/test";
        desk = std::make_unique<vd_test::Desktop>(vd_test::Desktop::Options{
            .window_manager = true, .width = kWidth, .height = kHeight, .compositor = composited_});
        ASSERT_FALSE(desk->failure()) << *desk->failure();
        char colour[16];
        std::snprintf(colour, sizeof colour, "#%02x%02x%02x", kRoot[0], kRoot[1], kRoot[2]);
        ASSERT_TRUE(vd_test::run_tool({"xsetroot", "-solid", colour}));
        fs::create_directories(tmp.path() / "config");
        // An editable take with the camera bubble; no tray, no login entry,
        // no audio effects.
        vd_test::write_file(config(), "out_dir = \"" + library().string() +
                                          "\"\nmenu_bar = false\nautostart = false\nbubble = true\n"
                                          "camera_id = \"test:camera\"\n"
                                          "[features]\npersona = true\n"
                                          "[audio_effects]\nnoise_reduction = false\nvoice_isolation = false\n"
                                          "auto_level = false\nloudness = false\n");
    }

    fs::path library() const { return tmp.path() / "library"; }
    fs::path config() const { return tmp.path() / "config" / "config.toml"; }

    std::unique_ptr<vd_test::Child> start() {
        fs::create_directories(tmp.path() / "run");
        return std::make_unique<vd_test::Child>(
            kVirodada, std::vector<std::string>{},
            std::vector<std::string>{"VIRODADA_CONFIG_DIR=" + (tmp.path() / "config").string(),
                                     "HOME=" + tmp.path().string(), "XDG_CONFIG_HOME=" + (tmp.path() / "xdg").string(),
                                     "XDG_VIDEOS_DIR", "VIRODADA_DIAG_DIR", "VIRODADA_TEST_CAMERA=1",
                                     // Mesa's GL driver is unloaded before the leak checker runs.
                                     "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0"},
            tmp.path() / "run");
    }

    std::optional<fs::path> saved_video() const { return vd_test::saved_video(library()); }

    static void keys(const char* chord) { ASSERT_TRUE(vd_test::Desktop::xdotool({"key", chord})) << chord; }
    static void hold(Clock::duration d) {
        const auto until = Clock::now() + d;
        vd_test::wait_until([&] { return Clock::now() >= until; },
                            std::chrono::duration_cast<std::chrono::milliseconds>(d) + 1s);
    }

    bool composited_ = false;  // set by a fixture before its SetUp
    vd_test::TempDir tmp;
    std::unique_ptr<vd_test::Desktop> desk;
};

TEST_F(Bubble, ShowsTheCameraRoundAboveEverythingFollowsADragAndIsInTheCompositeTrackOnly) {
    auto app = start();
    ASSERT_TRUE(vd_test::wait_until([] { return find_window("^Virodada$").has_value(); }, 60s))
        << "no visible Virodada window";
    keys("ctrl+shift+r");

    // While the take gets ready the bubble comes up in the display's
    // bottom-right corner, 28 points from its edges.
    std::optional<Window> bubble;
    ASSERT_TRUE(vd_test::wait_until([&] { return (bubble = find_window("^Virodada camera$")).has_value(); }, 60s))
        << "no bubble window";
    EXPECT_EQ(bubble->width, kSide);
    EXPECT_EQ(bubble->height, kSide);
    ASSERT_TRUE(vd_test::wait_until([&] {
        bubble = find_window("^Virodada camera$");
        return bubble && bubble->x == kWidth - kSide - 28 && bubble->y == kHeight - kSide - 28;
    }, 20s)) << "bubble at " << (bubble ? std::to_string(bubble->x) + "," + std::to_string(bubble->y) : "nowhere");
    ASSERT_TRUE(vd_test::wait_until(
        [] { return !find_window("^Virodada$").has_value() && find_window("^Virodada recording$").has_value(); }, 60s))
        << "the take did not start recording";

    // Above other windows, on every desktop (openbox keeps that as the
    // desktop number "all" rather than a state), out of the task list.
    const uint32_t id = uint32_t(std::stoul(bubble->id));
    const std::string states = vd_test::Desktop::xprop(id, "_NET_WM_STATE");
    for (const char* s : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"})
        EXPECT_NE(states.find(s), std::string::npos) << states;
    const std::string desktop = vd_test::Desktop::xprop(id, "_NET_WM_DESKTOP");
    EXPECT_TRUE(states.find("_NET_WM_STATE_STICKY") != std::string::npos ||
                desktop.find("4294967295") != std::string::npos)
        << states << desktop;

    // The camera's picture in the middle; the desktop in the corners of the
    // window, outside the circle.
    std::optional<Screenshot> shot;
    const int cx = bubble->x + kSide / 2, cy = bubble->y + kSide / 2;
    ASSERT_TRUE(vd_test::wait_until([&] {
        shot = Screenshot::of();
        if (!shot) return false;
        const Rgb c = shot->at(cx, cy);
        return !near(c, kRoot) && !near(c, kDark, 6);
    }, 30s)) << "no camera picture in the bubble: centre " << (shot ? describe(shot->at(cx, cy)) : "unreadable");
    for (auto [dx, dy] : {std::pair{2, 2}, {kSide - 3, 2}, {2, kSide - 3}, {kSide - 3, kSide - 3}}) {
        const Rgb c = shot->at(bubble->x + dx, bubble->y + dy);
        EXPECT_TRUE(near(c, kRoot, 4)) << "corner +" << dx << "+" << dy << " is " << describe(c);
    }
    // Just inside the rim, on each side, the bubble itself.
    for (auto [dx, dy] : {std::pair{6, kSide / 2}, {kSide - 7, kSide / 2}, {kSide / 2, 6}, {kSide / 2, kSide - 7}}) {
        const Rgb c = shot->at(bubble->x + dx, bubble->y + dy);
        EXPECT_FALSE(near(c, kRoot, 4)) << "rim +" << dx << "+" << dy << " shows the desktop";
    }

    // Dragged by its middle, a step at a time; the window follows the
    // pointer and its place is saved.
    ASSERT_TRUE(vd_test::Desktop::xdotool({"mousemove", std::to_string(cx), std::to_string(cy)}));
    ASSERT_TRUE(vd_test::Desktop::xdotool({"mousedown", "1"}));
    hold(200ms);  // the press reaches the window before the motion
    const int sx = -60, sy = -10;
    for (int step = 1; step <= 4; ++step) {
        ASSERT_TRUE(vd_test::Desktop::xdotool(
            {"mousemove", std::to_string(cx + sx * step), std::to_string(cy + sy * step)}));
        std::optional<Window> now;
        ASSERT_TRUE(vd_test::wait_until([&] {
            now = find_window("^Virodada camera$");
            return now && now->x == bubble->x + sx * step && now->y == bubble->y + sy * step;
        }, 20s)) << "the bubble did not follow the pointer at step " << step;
    }
    ASSERT_TRUE(vd_test::Desktop::xdotool({"mouseup", "1"}));
    const int nx = bubble->x + 4 * sx, ny = bubble->y + 4 * sy;
    std::string settings;
    ASSERT_TRUE(vd_test::wait_until([&] {
        settings = vd_test::read_file(config());
        return saved_number(settings, "bubble_x") == nx && saved_number(settings, "bubble_y") == ny;
    }, 20s)) << settings;

    // The recorder has the bubble at its new place for a while, then the
    // take ends.
    hold(2s);
    keys("ctrl+shift+s");
    ASSERT_TRUE(vd_test::wait_until([&] { return saved_video() && find_window("^Virodada$"); }, 90s)) << "no saved take";
    const auto video = *saved_video();
    auto composite = vd_test::decode_video(video, 0, 2000);
    auto clean = vd_test::decode_video(video, 1, 2000);
    ASSERT_FALSE(composite.empty());
    ASSERT_FALSE(clean.empty());
    // The screen capture leaves our own windows out, so the clean track
    // shows what lies behind the bubble and the composite one has it drawn
    // in: first at its first place, then at the dragged one.
    ASSERT_EQ(composite.size(), clean.size());
    auto differs = [](Rgb a, Rgb b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b) > 90; };
    const int ncx = nx + kSide / 2, ncy = ny + kSide / 2;
    int at_first = 0, at_dragged = 0;
    for (size_t i = 0; i < composite.size(); ++i) {
        const bool first = differs(picture_at(composite[i], cx, cy), picture_at(clean[i], cx, cy));
        const bool dragged = differs(picture_at(composite[i], ncx, ncy), picture_at(clean[i], ncx, ncy));
        if (first && !dragged) ++at_first;
        if (dragged && !first) ++at_dragged;
    }
    EXPECT_GE(at_first, 5) << "pictures with the bubble at its first place only, of " << composite.size();
    EXPECT_GE(at_dragged, 10) << "pictures with the bubble at its dragged place only, of " << composite.size();

    ::kill(app->pid(), SIGTERM);
    auto ended = app->wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
}

// What the window manager holds of an overlay window, read with xprop.
struct Held {
    std::string states, desktop, type, user_time, hints;
};
Held held_of(const std::string& id) {
    const uint32_t w = uint32_t(std::stoul(id));
    return {vd_test::Desktop::xprop(w, "_NET_WM_STATE"), vd_test::Desktop::xprop(w, "_NET_WM_DESKTOP"),
            vd_test::Desktop::xprop(w, "_NET_WM_WINDOW_TYPE"), vd_test::Desktop::xprop(w, "_NET_WM_USER_TIME"),
            vd_test::Desktop::xprop(w, "WM_HINTS")};
}
bool in(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }
// Above other windows, on every desktop (openbox keeps that as the desktop
// number "all" rather than a state), out of the task list, the pager and
// the window switcher.
bool floats(const Held& h) {
    return in(h.states, "_NET_WM_STATE_ABOVE") && in(h.states, "_NET_WM_STATE_SKIP_TASKBAR") &&
           in(h.states, "_NET_WM_STATE_SKIP_PAGER") &&
           (in(h.states, "_NET_WM_STATE_STICKY") || in(h.desktop, "4294967295")) &&
           in(h.type, "_NET_WM_WINDOW_TYPE_UTILITY");
}
// Asks for no focus as it appears and takes none from the manager.
bool never_focused(const Held& h) {
    return in(h.user_time, "= 0") && in(h.hints, "Client accepts input or input focus: False");
}
std::string describe(const Held& h) { return h.states + h.desktop + h.type + h.user_time + h.hints; }

size_t saved_takes(const fs::path& library) {
    size_t n = 0;
    std::error_code ec;
    if (!fs::exists(library, ec)) return 0;
    for (const auto& e : fs::directory_iterator(library, ec)) {
        if (fs::exists(e.path() / ".virodada" / "recording.json") && fs::exists(e.path() / "video.mp4")) ++n;
    }
    return n;
}

}  // namespace

// The recording bar and the bubble are hidden between takes, and a window
// manager drops what it held of a window when the window is withdrawn, as
// the standard asks (openbox erases _NET_WM_STATE and _NET_WM_DESKTOP then):
// every take's windows must float again. The bar stays at the place saved
// in the settings, which no take rewrites without a drag.
TEST_F(Bubble, EveryTakesBarAndBubbleFloatAndTheBarKeepsItsSavedPlace) {
    std::string settings = vd_test::read_file(config());
    settings.insert(settings.find("[features]"), "hud_x = 40.0\nhud_y = 250.0\n");
    settings.replace(settings.find("persona = true"), 14, "persona = false");
    vd_test::write_file(config(), settings);
    auto app = start();
    std::optional<Window> first_bubble;
    for (size_t take = 1; take <= 2; ++take) {
        SCOPED_TRACE("take " + std::to_string(take));
        ASSERT_TRUE(vd_test::wait_until([] { return find_window("^Virodada$").has_value(); }, 60s))
            << "no visible Virodada window";
        keys("ctrl+shift+r");
        std::optional<Window> bar, bubble;
        ASSERT_TRUE(vd_test::wait_until([&] {
            bar = find_window("^Virodada recording$");
            bubble = find_window("^Virodada camera$");
            return bar && bubble && !find_window("^Virodada$");
        }, 60s)) << "the take did not start recording with its bar and bubble";
        Held b, c;
        ASSERT_TRUE(vd_test::wait_until([&] {
            b = held_of(bar->id);
            c = held_of(bubble->id);
            return floats(b) && floats(c) && never_focused(c);
        }, 20s)) << "bar: " << describe(b) << "\nbubble: " << describe(c);
        bar = find_window("^Virodada recording$");
        bubble = find_window("^Virodada camera$");
        ASSERT_TRUE(bar && bubble);
        EXPECT_EQ(bar->x, 40);
        EXPECT_EQ(bar->y, 250);
        // The bubble is where the first take had it.
        if (!first_bubble) first_bubble = bubble;
        EXPECT_EQ(bubble->x, first_bubble->x);
        EXPECT_EQ(bubble->y, first_bubble->y);
        // Each shows the application's icon where the desktop shows windows.
        for (const auto* w : {&*bar, &*bubble}) {
            EXPECT_NE(vd_test::Desktop::xprop(uint32_t(std::stoul(w->id)), "_NET_WM_ICON").find("_NET_WM_ICON(CARDINAL)"),
                      std::string::npos);
        }
        // The bubble did not take the focus from whatever had it.
        const std::string active = vd_test::run_tool({"xprop", "-root", "_NET_ACTIVE_WINDOW"}).value_or("");
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%lx", std::stoul(bubble->id));
        EXPECT_EQ(active.find(hex), std::string::npos) << active;
        hold(1s);
        keys("ctrl+shift+s");
        ASSERT_TRUE(vd_test::wait_until([&] { return saved_takes(library()) == take && find_window("^Virodada$"); },
                                        90s))
            << "take " << take << " was not saved";
    }
    settings = vd_test::read_file(config());
    EXPECT_EQ(saved_number(settings, "hud_x"), 40) << settings;
    EXPECT_EQ(saved_number(settings, "hud_y"), 250) << settings;
    ::kill(app->pid(), SIGTERM);
    auto ended = app->wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
}

namespace {

// The same desktop with a compositing manager beside the window manager: the
// screen is what the manager draws, window shadows included.
class ComposedBubble : public Bubble {
protected:
    ComposedBubble() { composited_ = true; }
};

int distance(Rgb a, Rgb b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }

}  // namespace

// A take records the screen as the user sees it: another program's window
// with its title bar (the window manager's) and its shadow (the compositing
// manager's), and the round bubble with what lies beneath in the corners of
// its square, while the capture indicator, the bar and every other window
// of ours are left out.
TEST_F(ComposedBubble, ATakeRecordsWhatTheCompositingManagerDraws) {
    std::string settings = vd_test::read_file(config());
    settings.replace(settings.find("persona = true"), 14, "persona = false");
    vd_test::write_file(config(), settings);
    vd_test::XScreen other;
    ASSERT_TRUE(other.ok());
    const int ox = 60, oy = 120, ow = 260, oh = 180;
    const uint32_t other_id = other.open({.x = ox, .y = oy, .w = ow, .h = oh, .rgb = 0xd0c040,
                                          .title = "another program", .app_class = "Other", .managed = true});
    auto app = start();
    ASSERT_TRUE(vd_test::wait_until([] { return find_window("^Virodada$").has_value(); }, 60s));
    keys("ctrl+shift+r");
    std::optional<Window> bubble, frame;
    ASSERT_TRUE(vd_test::wait_until([&] {
        bubble = find_window("^Virodada camera$");
        return bubble && !find_window("^Virodada$") && find_window("^Virodada recording$");
    }, 60s)) << "the take did not start recording";
    // The other window as the window manager framed it.
    auto info = vd_test::Desktop::xwininfo(other_id);
    auto number = [&](const std::string& key) {
        auto at = info.find(key);
        return at == std::string::npos ? -1 : std::stoi(info.substr(at + key.size()));
    };
    const int cx = number("Absolute upper-left X:  "), cy = number("Absolute upper-left Y:  ");
    ASSERT_GE(cy, 0) << info;

    std::optional<Screenshot> seen;
    ASSERT_TRUE(vd_test::wait_until([&] {
        seen = Screenshot::of();
        return seen && distance(seen->at(cx + ow / 2, cy + oh + 6), seen->at(5, kHeight - 5)) > 30;
    }, 30s)) << "no shadow on the screen: " << (seen ? describe(seen->at(cx + ow / 2, cy + oh + 6)) : "unreadable");
    hold(2s);
    seen = Screenshot::of();
    ASSERT_TRUE(seen);
    keys("ctrl+shift+s");
    // The points that tell: a title bar pixel above the window's content, a
    // shadow pixel below its bottom edge, and a corner of the bubble's
    // square outside its circle. The title bar's pixel is one of its plain
    // gradient, nearest its middle: the title is written across the middle,
    // and a pixel beside a letter's edge comes back from the take's 4:2:0
    // colour mixed with the white of the letter.
    const int title_y = cy - 6;
    auto plain = [&](int x) {
        const Rgb c = seen->at(x, title_y);
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -4; dx <= 4; ++dx)
                if (distance(seen->at(x + dx, title_y + dy), c) > 12) return false;
        return true;
    };
    std::optional<int> title_x;
    for (int off = 0; off < ow / 2 - 8 && !title_x; ++off)
        for (int x : {cx + ow / 2 - off, cx + ow / 2 + off})
            if (!title_x && plain(x)) title_x = x;
    ASSERT_TRUE(title_x) << "no plain part of the title bar at y " << title_y << " on the screen";
    struct Probe {
        const char* what;
        int x, y;
    };
    const std::vector<Probe> probes = {
        {"title bar", *title_x, title_y},
        {"shadow below the window", cx + ow / 2, cy + oh + 6},
        {"bubble corner", bubble->x + 3, bubble->y + 3},
        {"inside the other window", cx + 30, cy + 30},
    };
    ASSERT_TRUE(vd_test::wait_until([&] { return saved_video() && find_window("^Virodada$"); }, 90s)) << "no saved take";
    auto pictures = vd_test::decode_video(*saved_video(), 0, 2000);
    ASSERT_GT(pictures.size(), 10u);
    // A picture from while the screen was as the screenshot saw it: at the
    // stop the panel comes back and takes the focus, and the other window's
    // title bar turns inactive in the take's last pictures.
    const auto& middle = pictures[pictures.size() / 2];
    for (const auto& p : probes) {
        const Rgb screen = seen->at(p.x, p.y), recorded = picture_at(middle, p.x, p.y);
        EXPECT_LE(distance(screen, recorded), 36)
            << p.what << " at " << p.x << "," << p.y << ": the screen shows " << describe(screen)
            << ", the take " << describe(recorded);
    }
    ::kill(app->pid(), SIGTERM);
    EXPECT_EQ(app->wait().status, 0);
}
