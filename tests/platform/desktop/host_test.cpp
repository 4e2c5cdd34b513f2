// The viewport host on a real X server with a window manager: several
// windows, each with its own ImGui context and repaint deadline, and input
// routed to the window it arrived at.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "testing/demo_window.hpp"
#include "platform/desktop/desktop.hpp"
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

}  // namespace
