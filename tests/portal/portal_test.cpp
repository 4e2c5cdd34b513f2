// The grant and the content filters, against the test X server: windows of
// "ours" (this test process) are painted out of real captures.
#include <gtest/gtest.h>
#include <unistd.h>

#include "portal/portal.hpp"
#include "xtest/x_windows.hpp"

using namespace virodada;
using vd_test::pixel_at;

// Takes the default grant, compares it with the first entry of x11::monitors(), then asks for that
// same display by its id and last for an id that no monitor carries. The three answers together
// pin the rule that an id is matched or refused, not replaced by a near choice.
TEST(Portal, GrantsThePrimaryDisplayAndRefusesAnIdNoDisplayHas) {
    VD_REQUIRE_DISPLAY();
    auto mons = x11::monitors();
    ASSERT_TRUE(mons);
    auto g = portal::grant();
    // A failed grant holds no value, so this has to stop the test before g-> is used. The streamed
    // g.error() is evaluated only when the assertion fails.
    ASSERT_TRUE(g) << fmt::format("{:#}", g.error());
    EXPECT_EQ(g->display_id, mons->front().id);
    EXPECT_EQ(g->width, mons->front().width);
    EXPECT_EQ(g->point_height, double(mons->front().height));
    EXPECT_EQ(g->config.width, g->width);
    // Integer division: 1'000'000'000 / 30 is 33'333'333 ns, the shortest gap between two frames
    // at 30 frames a second.
    EXPECT_EQ(g->config.min_frame_interval_ns, 1'000'000'000 / 30);
    EXPECT_TRUE(g->config.shows_cursor);
    ASSERT_TRUE(g->stream);

    auto same = portal::grant_display(mons->front().id);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->display_id, mons->front().id);

    // Recording the first display instead would show a screen the user did not choose.
    auto missing = portal::grant_display(std::string("7777"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "Display 7777 is not connected any more. Choose another display, then start again.");
}

// Needs no display, so it runs without the guard the other X tests have. The display name in the
// backend points the grant at a server that is expected not to exist, and only the two ends of the
// message are checked, since the cause in the middle comes from the failed connection.
TEST(Portal, WithoutAnXDisplayTheGrantSaysWhatToCheck) {
    screen::Backend b;
    b.x.display = ":987";
    auto g = portal::grant(b);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().message().starts_with("X11 screen capture unavailable: ")) << g.error().message();
    EXPECT_TRUE(g.error().message().ends_with(std::string(portal::kScreenRecordingHelp)));
}

// The slot holds one error. While it is full a later store is dropped, so "second" is lost; take()
// hands the error out and empties the slot, after which "third" is accepted. peek() reads without
// emptying.
TEST(Portal, ErrorSlotKeepsTheFirstError) {
    portal::ErrorSlot slot;
    EXPECT_FALSE(slot.peek());
    slot.store_first("display lost");
    slot.store_first("second");
    EXPECT_EQ(slot.take(), "display lost");
    EXPECT_FALSE(slot.take());
    slot.store_first("third");
    EXPECT_EQ(slot.peek(), "third");
}

// The last argument is the fallback for a scale that cannot be used. 1512 * 2 gives 3024, and
// 100.25 * 2 is 200.5, which becomes 201 where rounding to even would give 200. A scale of 0.5,
// infinity or NaN yields the 7 instead. NaN compares false with everything, so a plain "less than
// one" test would not catch it.
TEST(Portal, PixelSizeFollowsAUsableScale) {
    EXPECT_EQ(portal::pixel_size(1512, 2, 7), 3024u);
    EXPECT_EQ(portal::pixel_size(100.25, 2, 7), 201u);  // halves away from zero
    EXPECT_EQ(portal::pixel_size(1512, 0.5, 7), 7u);
    EXPECT_EQ(portal::pixel_size(1512, std::numeric_limits<double>::infinity(), 7), 7u);
    EXPECT_EQ(portal::pixel_size(1512, std::nan(""), 7), 7u);
}

TEST(Portal, FiltersDecideWindowByWindow) {
    const int me = 100, other = 200;
    x11::Content c;
    c.monitors = {{"63", "screen", 0, 0, 1280, 720, true}};
    auto win = [](uint32_t id, std::optional<std::string> title, std::optional<std::string> app, std::optional<int> pid) {
        x11::Window w;
        w.id = id;
        w.title = std::move(title);
        w.app_id = std::move(app);
        w.pid = pid;
        return w;
    };
    // The ids tell the rules apart. The display filter drops 5 by its title and 8 by its app id
    // although another process owns both, and keeps 1 and 7 for the camera title. The editable
    // filter goes by process alone: 1 to 4 are dropped, while 5, 7 and 8 stay.
    c.windows = {
        win(1, "Virodada camera", std::nullopt, me),
        win(2, "Virodada recording", std::nullopt, me),
        win(3, "Virodada", "com.velmora.virodada", me),
        win(4, std::nullopt, std::nullopt, me),  // an untitled window of ours
        win(5, "Virodada capture area", "org.other", other),
        win(6, "Editor", "org.other", other),
        win(7, "Virodada camera", "com.velmora.virodada", other),  // our identity, another process
        win(8, "Notes", "com.velmora.virodada", other),
    };
    auto f = portal::filter_display(c, c.monitors[0], me);
    EXPECT_EQ(f.display_id, "63");
    EXPECT_EQ(f.display_frame, (capture::Rect{0, 0, 1280, 720}));
    // Comparing vectors also fixes the order: excluded ids come out in the order of c.windows.
    EXPECT_EQ(f.excluded_windows, (std::vector<uint32_t>{2, 3, 4, 5, 8}));
    auto e = portal::filter_editable(c, c.monitors[0], me);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->excluded_windows, (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST(Portal, OurWindowsArePaintedOutOfTheCaptureExceptTheCameraBubble) {
    VD_REQUIRE_DISPLAY();
    vd_test::XScreen xs;
    ASSERT_TRUE(xs.ok());
    auto mons = x11::monitors();
    ASSERT_TRUE(mons);
    const x11::Monitor m = mons->front();
    int W = int(m.width), H = int(m.height);
    const int me = int(getpid());
    // The two halves are the background that must reappear wherever a window is painted out. W - W
    // / 2 gives the right half the spare column of an odd width. On a screen 1280 wide the
    // "recording" window spans x 540 to 740, so the samples at 590 and 690 fall inside it, one
    // over each half.
    xs.open({0, 0, W / 2, H, 0xFF0000, "Left", "org.other", 1});
    xs.open({W / 2, 0, W - W / 2, H, 0x00FF00, "Right", "org.other", 1});
    xs.open({W / 2 - 100, 100, 200, 200, 0x0000FF, "Virodada recording", std::nullopt, me});
    xs.open({50, 400, 100, 100, 0xFFFF00, "Virodada camera", std::nullopt, me});
    xs.open({W - 200, 400, 100, 100, 0xFF00FF, "Virodada capture area", "org.other", 1});
    xs.open({W - 200, 600, 60, 60, 0x00FFFF, "Editor", "org.other", 1});

    // Read after the windows are open, because the filters can exclude only windows listed in this
    // content.
    auto content = x11::content();
    ASSERT_TRUE(content);
    screen::StreamConfig config;
    // A pointer drawn over a sampled point would change its colour.
    config.shows_cursor = false;

    auto shot = [&](const screen::ContentFilter& f) {
        auto frame = screen::screenshot(f, config);
        EXPECT_TRUE(frame) << fmt::format("{:#}", frame.error());
        return *frame;
    };
    capture::VideoFrame plain = shot(portal::filter_display(*content, m, me));
    EXPECT_EQ(pixel_at(plain.data, plain.stride, W / 2 - 50, 200), 0xFF0000u);  // under "recording": left half
    EXPECT_EQ(pixel_at(plain.data, plain.stride, W / 2 + 50, 200), 0x00FF00u);  // and right half
    EXPECT_EQ(pixel_at(plain.data, plain.stride, 100, 450), 0xFFFF00u);         // the camera bubble stays
    EXPECT_EQ(pixel_at(plain.data, plain.stride, W - 150, 450), 0x00FF00u);     // titled window of another process
    EXPECT_EQ(pixel_at(plain.data, plain.stride, W - 170, 630), 0x00FFFFu);     // someone else's window stays

    auto editable = portal::filter_editable(*content, m, me);
    ASSERT_TRUE(editable);
    capture::VideoFrame clean = shot(*editable);
    EXPECT_EQ(pixel_at(clean.data, clean.stride, W / 2 - 50, 200), 0xFF0000u);
    EXPECT_EQ(pixel_at(clean.data, clean.stride, 100, 450), 0xFF0000u);      // the bubble is gone too
    EXPECT_EQ(pixel_at(clean.data, clean.stride, W - 150, 450), 0xFF00FFu);  // not ours by process

    // Without a filter everything is in the picture.
    screen::ContentFilter none{m.id, {0, 0, double(W), double(H)}, {}};
    // The control for the checks above: with no exclusions the blue window does show at the same
    // point, so its absence earlier was the filter's work.
    capture::VideoFrame all = shot(none);
    EXPECT_EQ(pixel_at(all.data, all.stride, W / 2 - 50, 200), 0x0000FFu);
}
