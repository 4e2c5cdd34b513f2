// The viewport host on a real X server with a window manager: several
// windows, each with its own ImGui context and repaint deadline, and input
// routed to the window it arrived at; a global shortcut's keys, let go in
// any order, leave the window's keyboard whole.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "testing/demo_window.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/desktop/texture.hpp"
#include "platform/x11/keys/key_grabs.hpp"
#include "testing/desktop.hpp"

namespace {

using namespace std::chrono_literals;
using virodada::desktop::Clock;
using virodada::desktop::Host;
using virodada::desktop::WindowOptions;
using vd_test::Demo;

struct HostTest : ::testing::Test {
    void SetUp() override {
        ASSERT_FALSE(desktop.failure()) << *desktop.failure();
        auto h = Host::init();
        ASSERT_TRUE(h) << h.error().to_string();
        host = std::move(*h);
    }
    void TearDown() override {
        for (auto* d : demos) d->window.reset();
        host.reset();
    }

    Demo& open(const std::string& title, std::optional<Clock::duration> every = std::nullopt) {
        auto& d = owned.emplace_back(std::make_unique<Demo>());
        auto w = host->open({.title = title, .size = {200, 150}});
        EXPECT_TRUE(w) << w.error().to_string();
        d->window = std::move(*w);
        d->every = every;
        demos.push_back(d.get());
        return *d;
    }
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        return vd_test::wait_until(done, limit, [&] { vd_test::turn(*host, demos); });
    }
    bool mapped(const Demo& d) {
        return vd_test::Desktop::xwininfo(d.window->native_id()).find("IsViewable") != std::string::npos;
    }
    void click(const Demo& d) {
        ASSERT_TRUE(vd_test::Desktop::xdotool(
            {"mousemove", "--window", std::to_string(d.window->native_id()), "100", "75", "click", "1"}));
    }

    vd_test::Desktop desktop;
    std::unique_ptr<Host> host;
    std::vector<std::unique_ptr<Demo>> owned;
    std::vector<Demo*> demos;
};

TEST_F(HostTest, EachWindowRepaintsOnItsOwnDeadline) {
    auto& fast = open("fast", 40ms);
    auto& slow = open("slow", 700ms);
    auto& idle = open("idle");
    ASSERT_TRUE(run_until([&] { return mapped(fast) && mapped(slow) && mapped(idle); }));
    // From here on no input arrives; only deadlines drive frames.
    size_t idle_before = idle.frames.size();
    auto start = Clock::now();
    ASSERT_TRUE(run_until([&] { return slow.frames.size() >= 4; }, 20s));
    auto spent = Clock::now() - start;

    for (const Demo* d : {&fast, &slow}) {
        // A frame never comes before the time it was asked for.
        for (size_t i = 0; i < d->frames.size(); ++i) {
            if (d->deadlines[i] != Clock::time_point{}) {
                EXPECT_GE(d->frames[i], d->deadlines[i]) << d->window->title();
            }
        }
    }
    // The slow window draws no more often than its period allows.
    EXPECT_LE(slow.frames.size(), size_t(spent / 700ms) + 3);
    EXPECT_GT(fast.frames.size(), slow.frames.size());
    // A window that asks for nothing is not drawn again (beyond a frame or
    // two for focus changes as the others settle).
    EXPECT_LE(idle.frames.size(), idle_before + 2);
}

TEST_F(HostTest, ClicksAndKeysReachTheWindowTheyArriveAt) {
    auto& a = open("first");
    auto& b = open("second");
    ASSERT_TRUE(run_until([&] { return mapped(a) && mapped(b); }));
    ASSERT_TRUE(run_until([&] { return !a.frames.empty() && !b.frames.empty(); }));

    click(b);
    ASSERT_TRUE(run_until([&] { return b.clicks == 1; })) << "the click never reached the second window";
    ASSERT_TRUE(vd_test::Desktop::xdotool({"type", "--delay", "20", "xyz"}));
    ASSERT_TRUE(run_until([&] { return b.typed == "xyz"; })) << "typed: " << b.typed;

    click(a);
    ASSERT_TRUE(run_until([&] { return a.clicks == 1; })) << "the click never reached the first window";
    ASSERT_TRUE(vd_test::Desktop::xdotool({"type", "--delay", "20", "ab"}));
    ASSERT_TRUE(run_until([&] { return a.typed == "ab"; })) << "typed: " << a.typed;

    EXPECT_EQ(b.clicks, 1);
    EXPECT_EQ(b.typed, "xyz");
}

// What the pointer's hover shows goes when the pointer leaves, and a window
// hidden under the pointer (the panel as a take starts) shows no hover when
// it comes back where the pointer no longer is.
TEST_F(HostTest, HoverEndsWhenThePointerLeaves) {
    auto& d = open("hover");
    ASSERT_TRUE(run_until([&] { return mapped(d) && !d.frames.empty(); }));
    const std::string id = std::to_string(d.window->native_id());
    auto hover = [&] {
        ASSERT_TRUE(vd_test::Desktop::xdotool({"mousemove", "--window", id, "100", "75"}));
        ASSERT_TRUE(run_until([&] { return d.hovered; })) << "the pointer never hovered the window";
    };
    hover();
    ASSERT_TRUE(vd_test::Desktop::xdotool({"mousemove", "--window", id, "400", "300"}));
    EXPECT_TRUE(run_until([&] { return !d.hovered; })) << "the window still shows the pointer's hover";

    hover();
    d.window->hide();
    ASSERT_TRUE(run_until([&] { return !mapped(d); }));
    ASSERT_TRUE(vd_test::Desktop::xdotool({"mousemove", "900", "700"}));
    d.window->show();
    ASSERT_TRUE(run_until([&] { return mapped(d); }));
    const size_t shown_at = d.frames.size();
    EXPECT_TRUE(run_until([&] { return d.frames.size() > shown_at && !d.hovered; }))
        << "the window came back showing the hover of a pointer that left";
}

TEST_F(HostTest, AWindowNobodySeesFinishesItsFramesWithoutPresenting) {
    auto& d = open("unseen");
    ASSERT_TRUE(run_until([&] { return mapped(d) && d.window->presented() > 0; }));
    auto& w = *d.window;
    // Each case: put the window out of sight, frame it, bring it back.
    struct Case {
        const char* how;
        std::function<void()> away;
        std::function<bool()> gone;
        std::function<void()> back;
    };
    const std::vector<Case> cases = {
        {"hidden", [&] { w.hide(); }, [&] { return !mapped(d); }, [&] { w.show(); }},
        {"iconified",
         [&] { ASSERT_TRUE(vd_test::Desktop::xdotool({"windowminimize", std::to_string(w.native_id())})); },
         [&] { return w.iconified(); }, [&] { w.restore(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        c.away();
        ASSERT_TRUE(run_until(c.gone)) << "the window never went out of sight";
        // The server answered after it sent the change's events, so they are
        // queued by now; the host handles them here.
        host->wait(0ms);
        uint64_t frames = w.frames(), presented = w.presented();
        for (int i = 0; i < 3; ++i) d.draw();
        EXPECT_EQ(w.frames(), frames + 3);
        EXPECT_EQ(w.presented(), presented) << "a frame nobody can see was drawn and swapped";
        // The frame was finished: the context takes the next one.
        EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
        c.back();
        ASSERT_TRUE(run_until([&] { return mapped(d) && w.presented() > presented; }))
            << "the window was not drawn again once back in sight";
    }

    // A window opened hidden takes frames from the start.
    auto& never = owned.emplace_back(std::make_unique<Demo>());
    auto opened = host->open({.title = "never shown", .size = {120, 80}, .visible = false});
    ASSERT_TRUE(opened) << opened.error().to_string();
    never->window = std::move(*opened);
    for (int i = 0; i < 3; ++i) never->draw();
    EXPECT_EQ(never->window->frames(), 3u);
    EXPECT_EQ(never->window->presented(), 0u);
    never->window.reset();
}

// Frames that would put the same picture on the screen again are finished
// without drawing or swapping; a change of the picture, of a texture's
// pixels or of what the server holds (a window laid over it and taken away)
// is drawn.
TEST_F(HostTest, AFrameThatChangesNothingIsNotDrawnAgain) {
    auto& d = open("steady");
    d.text = "one";
    ASSERT_TRUE(run_until([&] { return mapped(d) && d.window->presented() > 0; }));
    auto& w = *d.window;
    auto pixels = std::vector<uint8_t>(32 * 32 * 4, 0xff);
    auto texture = virodada::desktop::Texture::create(32, 32, pixels.data());
    ASSERT_TRUE(texture) << texture.error().to_string();
    d.image = (*texture)->imgui_id();
    // The window settles: mapped, placed, focused, its first pictures drawn.
    uint64_t swaps = 0;
    ASSERT_TRUE(run_until([&] {
        const bool still = w.swaps() == swaps;
        swaps = w.swaps();
        d.draw();
        return still && w.swaps() == swaps;
    }));

    const uint64_t presented = w.presented();
    for (int i = 0; i < 5; ++i) d.draw();
    EXPECT_EQ(w.swaps(), swaps) << "an unchanged frame was drawn and swapped";
    EXPECT_EQ(w.presented(), presented + 5) << "the screen shows each of those frames";

    d.text = "two";
    d.draw();
    EXPECT_EQ(w.swaps(), swaps + 1) << "a changed frame was not drawn";

    (*texture)->update(32, 32, std::vector<uint8_t>(32 * 32 * 4, 0x40).data());
    d.draw();
    EXPECT_EQ(w.swaps(), swaps + 2) << "new pixels of a texture it draws were not shown";
    // Freed while this window's context is current, as textures are.
    d.image = nullptr;
    texture->reset();
    d.draw();

    // Another window laid over it and closed again: the server asks for what
    // it lost, which is drawn though the frame is the same.
    swaps = w.swaps();
    const auto at = w.position();
    auto& cover = open("cover");
    cover.window->set_size(w.size());
    ASSERT_TRUE(run_until([&] { return mapped(cover); }));
    ASSERT_TRUE(vd_test::Desktop::xdotool(
        {"windowmove", std::to_string(cover.window->native_id()), std::to_string(at.x), std::to_string(at.y)}));
    ASSERT_TRUE(run_until([&] { return cover.window->position() == at; }));
    std::erase(demos, &cover);
    cover.window.reset();
    ASSERT_TRUE(run_until([&] { return w.swaps() > swaps; })) << "what the server lost was not drawn again";
}

TEST_F(HostTest, AWakeFromAnotherThreadEndsAWaitWithNoDeadline) {
    auto& d = open("waiting");
    ASSERT_TRUE(run_until([&] { return mapped(d) && !d.frames.empty() && !d.window->deadline(); }));
    std::atomic<bool> waiting{false};
    std::thread waker([&] {
        while (!waiting.load()) std::this_thread::yield();
        Host::wake();
    });
    auto start = Clock::now();
    waiting = true;
    // Without the wake this sleeps the whole limit.
    host->wait(60s);
    waker.join();
    EXPECT_LT(Clock::now() - start, 30s) << "the wait slept on";
}

TEST_F(HostTest, AChildFrameNestsInsideTheRootFrame) {
    auto& root = open("root");
    auto& child = open("child");
    ASSERT_TRUE(run_until([&] { return mapped(root) && mapped(child); }));
    root.window->begin_frame();
    ImGuiContext* root_ctx = ImGui::GetCurrentContext();
    ImGui::Begin("outer");
    child.draw();
    // Back in the root's frame, in its own context, as if nothing happened.
    EXPECT_EQ(ImGui::GetCurrentContext(), root_ctx);
    ImGui::Text("after the child");
    ImGui::End();
    root.window->end_frame();
    EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
    EXPECT_NE(root.window->context(), child.window->context());
}

// A global shortcut is grabbed on a connection of its own, and the server
// gives that connection the releases of the keys let go while the grab
// lasts. Whatever the order, the window then types again: the toolkit holds
// no modifier the server says is up.
// One window of one text field that holds the keyboard and a button below
// it, drawn only when due.
struct Field {
    Host& host;
    std::unique_ptr<virodada::desktop::Window> window;
    char text[128] = {};
    bool active = false, ctrl_held = true;
    // The button's middle, and what the field held when it was clicked.
    ImVec2 button{};
    std::optional<std::string> clicked_with;

    explicit Field(Host& h) : host(h) {
        auto w = host.open({.title = "field", .size = {300, 80}});
        EXPECT_TRUE(w) << w.error().to_string();
        if (w) window = std::move(*w);
    }
    ~Field() { window.reset(); }
    void draw() {
        window->begin_frame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("field", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
        if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
        ImGui::InputText("##text", text, sizeof text);
        active = ImGui::IsItemActive();
        ctrl_held = ImGui::GetIO().KeyCtrl;
        if (ImGui::Button("Done")) clicked_with = text;
        button = ImVec2((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) / 2,
                        (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2);
        ImGui::End();
        window->end_frame();
    }
    bool turn_until(const std::function<bool()>& done) {
        return vd_test::wait_until(done, 20s, [&] {
            host.wait(std::chrono::milliseconds(50));
            if (window->due()) draw();
        });
    }
    // Shown, clicked, holding the keyboard, and holding what was typed.
    void typed(const std::string& letters) {
        const uint32_t id = window->native_id();
        ASSERT_TRUE(turn_until([&] { return vd_test::Desktop::xwininfo(id).find("IsViewable") != std::string::npos; }));
        ASSERT_TRUE(vd_test::Desktop::xdotool({"mousemove", "--window", std::to_string(id), "150", "40", "click", "1"}));
        ASSERT_TRUE(turn_until([&] { return active; })) << "the field never took the keyboard";
        ASSERT_TRUE(vd_test::Desktop::xdotool({"type", "--delay", "20", letters}));
        ASSERT_TRUE(turn_until([&] { return std::string(text) == letters; })) << "typed: " << text;
    }
};

TEST_F(HostTest, TypingWorksAfterAGlobalShortcutWhateverTheOrderOfReleases) {
    Field f(*host);
    ASSERT_NO_FATAL_FAILURE(f.typed("a"));

    auto facility = virodada::hotkeys::x11::open_facility(desktop.display());
    ASSERT_TRUE(facility) << facility.error().to_string();
    auto stop = (*facility)->register_hotkey("ctrl+shift+s");
    ASSERT_TRUE(stop) << stop.error().to_string();
    struct Order {
        const char* name;
        std::vector<std::string> keys;  // xdotool's words
    };
    const Order orders[] = {
        {"modifiers let go first", {"keydown", "ctrl", "keydown", "shift", "keydown", "s", "keyup", "ctrl", "keyup",
                                    "shift", "keyup", "s"}},
        {"the letter let go first", {"keydown", "ctrl", "keydown", "shift", "keydown", "s", "keyup", "s", "keyup",
                                     "shift", "keyup", "ctrl"}},
        {"Shift, the letter, then Ctrl", {"keydown", "ctrl", "keydown", "shift", "keydown", "s", "keyup", "shift",
                                          "keyup", "s", "keyup", "ctrl"}},
        {"as xdotool key sends it", {"key", "ctrl+shift+s"}},
    };
    std::string want = "a";
    for (const Order& o : orders) {
        ASSERT_TRUE(vd_test::Desktop::xdotool(o.keys)) << o.name;
        bool pressed = false;
        ASSERT_TRUE(f.turn_until([&] {
            for (const auto& e : (*facility)->drain()) pressed = pressed || (e.id == *stop && e.pressed);
            return pressed;
        })) << o.name << ": the shortcut never arrived";
        ASSERT_TRUE(vd_test::Desktop::xdotool({"type", "--delay", "20", "b"}));
        want += "b";
        ASSERT_TRUE(f.turn_until([&] { return std::string(f.text) == want; }))
            << o.name << ": typed " << f.text << ", Ctrl held: " << f.ctrl_held;
        EXPECT_FALSE(f.ctrl_held) << o.name;
    }
}

// Keys the toolkit would see only as "down when the frame began": two
// presses of Backspace and the letters typed after them, all before one
// frame, are each taken, in the order they came.
TEST_F(HostTest, KeysQuickerThanAFrameAreEachTakenInTheOrderTheyCame) {
    Field f(*host);
    ASSERT_NO_FATAL_FAILURE(f.typed("abcd"));

    // xdotool has sent them all when it ends; the host takes them in with
    // no frame drawn, as a frame busy elsewhere would. (Presses closer than
    // 20 ms GLFW takes for the server's own key repeat.)
    ASSERT_TRUE(vd_test::Desktop::xdotool({"key", "--delay", "60", "BackSpace", "BackSpace", "x", "y"}));
    for (int i = 0; i < 4; ++i) host->wait(std::chrono::milliseconds(50));
    EXPECT_TRUE(f.turn_until([&] { return std::string(f.text) == "abxy"; })) << "typed: " << f.text;
}

// A click that comes after typing, all before one frame, comes after the
// last character: the field holds everything typed when the button is
// clicked, not what the frames had taken in by the click.
TEST_F(HostTest, AClickAfterKeysQuickerThanAFrameComesAfterTheLastOfThem) {
    Field f(*host);
    ASSERT_NO_FATAL_FAILURE(f.typed("ab"));

    const std::string id = std::to_string(f.window->native_id());
    ASSERT_TRUE(vd_test::Desktop::xdotool({"type", "--delay", "60", "cde"}));
    ASSERT_TRUE(vd_test::Desktop::xdotool(
        {"mousemove", "--window", id, std::to_string(int(f.button.x)), std::to_string(int(f.button.y)), "click", "1"}));
    for (int i = 0; i < 4; ++i) host->wait(std::chrono::milliseconds(50));
    ASSERT_TRUE(f.turn_until([&] { return f.clicked_with.has_value(); })) << "the button was never clicked";
    EXPECT_EQ(*f.clicked_with, "abcde");
}

}  // namespace
