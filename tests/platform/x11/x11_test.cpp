// Real captures of a real X server (Xvfb): known colours are put on the
// screen as windows and read back from the grabbed pictures.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shape.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/ranges.h>

#include "base/sys/sys.hpp"
#include "platform/x11/x11.hpp"
#include "testing/desktop.hpp"
#include "testing/x_request_counter.hpp"
#include "testing/wait.hpp"
#include "xtest/x_windows.hpp"

using namespace virodada;
using vd_test::pixel_at;

namespace {

constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF;

// Four quadrants over the whole screen.
struct Quadrants {
    vd_test::XScreen& x;
    int w, h;
    Quadrants(vd_test::XScreen& s, int width, int height) : x(s), w(width), h(height) {
        x.open({0, 0, w / 2, h / 2, kRed});
        x.open({w / 2, 0, w - w / 2, h / 2, kGreen});
        x.open({0, h / 2, w / 2, h - h / 2, kBlue});
        x.open({w / 2, h / 2, w - w / 2, h - h / 2, kWhite});
    }
};

x11::Monitor the_monitor() {
    auto mons = x11::monitors();
    EXPECT_TRUE(mons.has_value()) << fmt::format("{:#}", mons.error());
    EXPECT_FALSE(mons->empty());
    return mons->front();
}

}  // namespace

TEST(X11, MonitorsComeFromRandrWithStableNumericIds) {
    VD_REQUIRE_DISPLAY();
    auto first = x11::monitors();
    ASSERT_TRUE(first) << fmt::format("{:#}", first.error());
    ASSERT_EQ(first->size(), 1u);  // Xvfb shows one monitor
    const x11::Monitor& m = first->front();
    EXPECT_FALSE(m.id.empty());
    EXPECT_EQ(m.id.find_first_not_of("0123456789"), std::string::npos) << m.id;
    EXPECT_GT(m.width, 0u);
    EXPECT_GT(m.height, 0u);
    auto again = x11::monitors();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->front().id, m.id);
}

TEST(X11, AccessHoldsOnAWorkingDisplayAndFailsOnAMissingOne) {
    VD_REQUIRE_DISPLAY();
    EXPECT_TRUE(x11::check_capture_access());
    auto missing = x11::check_capture_access({std::string(":987")});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find(":987"), std::string::npos) << missing.error().message();
}

TEST(X11, GrabsTheColoursOnScreen) {
    VD_REQUIRE_DISPLAY();
    vd_test::XScreen xs;
    ASSERT_TRUE(xs.ok());
    x11::Monitor m = the_monitor();
    int W = int(m.width), H = int(m.height);
    Quadrants q(xs, W, H);
    auto grabber = x11::Grabber::open();
    ASSERT_TRUE(grabber) << fmt::format("{:#}", grabber.error());

    struct Case {
        const char* name;
        capture::Rect source;
        uint32_t out_w, out_h;
        // expected colour at fractions of the output
        std::vector<std::tuple<double, double, uint32_t>> probes;
    };
    std::vector<Case> cases = {
        {"whole screen", {0, 0, double(W), double(H)}, 0, 0,
         {{0.25, 0.25, kRed}, {0.75, 0.25, kGreen}, {0.25, 0.75, kBlue}, {0.75, 0.75, kWhite}}},
        {"right half", {double(W) / 2, 0, double(W) / 2, double(H)}, 0, 0,
         {{0.5, 0.25, kGreen}, {0.5, 0.75, kWhite}}},
        {"scaled down", {0, 0, double(W), double(H)}, uint32_t(W / 2), uint32_t(H / 2),
         {{0.25, 0.25, kRed}, {0.75, 0.25, kGreen}, {0.25, 0.75, kBlue}, {0.75, 0.75, kWhite}}},
        // A square output of a wide screen keeps the aspect: black bars above and below.
        {"fitted", {0, 0, double(W), double(H)}, 400, 400,
         {{0.5, 0.02, 0x000000}, {0.25, 0.4, kRed}, {0.75, 0.6, kWhite}, {0.5, 0.98, 0x000000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        x11::GrabSettings s;
        s.source = c.source;
        s.out_width = c.out_w;
        s.out_height = c.out_h;
        s.shows_cursor = false;
        auto f = (*grabber)->grab(s, 1234);
        ASSERT_TRUE(f) << fmt::format("{:#}", f.error());
        EXPECT_EQ(f->pts_ns, 1234);
        EXPECT_EQ(f->width, c.out_w ? c.out_w : uint32_t(c.source.width));
        EXPECT_EQ(f->height, c.out_h ? c.out_h : uint32_t(c.source.height));
        ASSERT_TRUE(f->screen_rect);
        EXPECT_EQ(*f->screen_rect, c.source);
        for (auto [fx, fy, colour] : c.probes) {
            uint32_t px = uint32_t(fx * (f->width - 1)), py = uint32_t(fy * (f->height - 1));
            EXPECT_EQ(pixel_at(f->data, f->stride, px, py), colour) << "at " << px << "," << py;
        }
    }
}

TEST(X11, CompositesTheCursorOnlyWhenAsked) {
    VD_REQUIRE_DISPLAY();
    vd_test::XScreen xs;
    ASSERT_TRUE(xs.ok());
    x11::Monitor m = the_monitor();
    Quadrants q(xs, int(m.width), int(m.height));
    xs.warp_pointer(100, 100);  // inside the red quadrant
    auto grabber = x11::Grabber::open();
    ASSERT_TRUE(grabber);
    x11::GrabSettings s;
    s.source = {60, 60, 80, 80};
    s.shows_cursor = false;
    auto plain = (*grabber)->grab(s, 0);
    ASSERT_TRUE(plain);
    s.shows_cursor = true;
    auto with = (*grabber)->grab(s, 0);
    ASSERT_TRUE(with);
    int changed = 0;
    for (uint32_t y = 0; y < 80; ++y) {
        for (uint32_t x = 0; x < 80; ++x) {
            EXPECT_EQ(pixel_at(plain->data, plain->stride, x, y), kRed);
            changed += pixel_at(with->data, with->stride, x, y) != kRed;
        }
    }
    EXPECT_GT(changed, 10) << "no cursor pixels near the pointer";
}

TEST(X11, FramesHeldByTheConsumerAreNotOverwrittenAndThePoolIsBounded) {
    VD_REQUIRE_DISPLAY();
    vd_test::XScreen xs;
    ASSERT_TRUE(xs.ok());
    auto grabber = x11::Grabber::open();
    ASSERT_TRUE(grabber);
    xcb_window_t w = xs.open({0, 0, 64, 64, kRed});
    x11::GrabSettings s;
    s.source = {0, 0, 64, 64};
    s.shows_cursor = false;
    s.max_frames_alive = 2;
    auto a = (*grabber)->grab(s, 1);
    ASSERT_TRUE(a);
    xs.close(w);
    xs.open({0, 0, 64, 64, kBlue});
    auto b = (*grabber)->grab(s, 2);
    ASSERT_TRUE(b);
    EXPECT_EQ(pixel_at(a->data, a->stride, 10, 10), kRed);
    EXPECT_EQ(pixel_at(b->data, b->stride, 10, 10), kBlue);
    auto c = (*grabber)->grab(s, 3);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), "busy");
    a.value() = {};  // the consumer lets one go
    EXPECT_TRUE((*grabber)->grab(s, 4));
}

TEST(X11, ContentListsWindowsWithTheirIdentity) {
    VD_REQUIRE_DISPLAY();
    vd_test::XScreen xs;
    ASSERT_TRUE(xs.ok());
    xcb_window_t w = xs.open({10, 20, 30, 40, kGreen, "Virodada recording", "com.velmora.virodada", 4242});
    auto c = x11::content();
    ASSERT_TRUE(c) << fmt::format("{:#}", c.error());
    auto it = std::find_if(c->windows.begin(), c->windows.end(), [&](const x11::Window& x) { return x.id == w; });
    ASSERT_NE(it, c->windows.end());
    EXPECT_EQ(it->title, "Virodada recording");
    EXPECT_EQ(it->app_id, "com.velmora.virodada");
    EXPECT_EQ(it->pid, 4242);
    EXPECT_TRUE(it->viewable);
    EXPECT_EQ(it->frame, (capture::Rect{10, 20, 30, 40}));
}

namespace {

using namespace std::chrono_literals;

// An X server of its own that lets in only the clients with its cookie,
// and a client's authority file holding that cookie for ":N", as xauth
// writes it (this computer, by its host name).
struct CookieServer {
    explicit CookieServer(bool tcp) {
        auto cookie = vd_test::run_tool({"mcookie"});
        if (!cookie || cookie->size() < 32) return;
        const std::string hex = cookie->substr(0, 32);
        if (!vd_test::run_tool({"xauth", "-q", "-f", (dir / "server").string(), "add", ":0", ".", hex})) return;
        x.emplace(vd_test::Desktop::Options{
            .window_manager = false, .width = 320, .height = 240, .auth = dir / "server", .sets_display = false,
            .tcp = tcp});
        if (x->failure()) return;
        ok = vd_test::run_tool({"xauth", "-q", "-f", (dir / "client").string(), "add", x->display(), ".", hex})
                 .has_value();
    }
    int number() const { return std::stoi(x->display().substr(1)); }

    vd_test::TempDir dir;
    std::optional<vd_test::Desktop> x;
    bool ok = false;
};

}  // namespace

// A display reached over TCP gets the set-up deadline of a local one for
// its connect and its set-up, and the cookie libxcb would send: the
// loopback address is this computer.
TEST(X11Connection, ADisplayOverTcpHasItsCookieAndTheDeadline) {
    CookieServer server(true);
    ASSERT_TRUE(server.ok) << (server.x && server.x->failure() ? *server.x->failure() : "no cookie");
    const std::string name = "127.0.0.1:" + std::to_string(server.number());
    auto in = x11::monitors({.display = name, .authority = server.dir / "client"});
    ASSERT_TRUE(in) << fmt::format("{:#}", in.error());
    EXPECT_EQ(in->front().width, 320u);
    vd_test::write_file(server.dir / "empty", "");
    auto refused = x11::monitors({.display = name, .authority = server.dir / "empty"});
    EXPECT_FALSE(refused);

    // A listener that takes the connection and never answers its set-up.
    virodada::sys::Fd silent;
    int number = 0;
    for (number = 300; number < 900 && !silent.valid(); ++number) {
        virodada::sys::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(uint16_t(6000 + number));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd.get(), 4) == 0) {
            silent = std::move(fd);
            break;
        }
    }
    ASSERT_TRUE(silent.valid());
    const auto asked = std::chrono::steady_clock::now();
    auto mute = x11::monitors({.display = "127.0.0.1:" + std::to_string(number), .authority = server.dir / "empty"});
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_FALSE(mute);
    EXPECT_NE(fmt::format("{:#}", mute.error()).find("does not answer"), std::string::npos)
        << fmt::format("{:#}", mute.error());
    EXPECT_LT(took, x11::kAnswerDeadline + 2s);
}

// An authority file that is no regular file (a FIFO, whose open would wait
// for a writer) is refused by its kind at once.
TEST(X11Connection, AnAuthorityFileThatIsAFifoIsRefusedByItsKind) {
    CookieServer server(false);
    ASSERT_TRUE(server.ok) << (server.x && server.x->failure() ? *server.x->failure() : "no cookie");
    const std::filesystem::path fifo = server.dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto asked = std::chrono::steady_clock::now();
    auto got = x11::monitors({.display = server.x->display(), .authority = fifo});
    ASSERT_FALSE(got);
    EXPECT_NE(fmt::format("{:#}", got.error()).find(fifo.string() + " is a FIFO, not an X authority file"),
              std::string::npos)
        << fmt::format("{:#}", got.error());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
}

// Our windows are left out of the picture by their own shapes: only where an
// excluded window is on top is the picture repaired, each pixel from the
// topmost other window whose shape holds it, so a shaped window beneath
// shows only its shape (never the stale square around it) and a window
// stacked above the excluded one keeps what the screen shows.
// Windows that go while a picture is painted out answer the grabber's
// questions with errors: they are read with the answers, and nothing piles
// up on the grabber's connection frame after frame.
TEST(X11, WindowsThatVanishMidPictureLeaveNothingUnread) {
    VD_REQUIRE_DISPLAY();
    vd_test::XScreen xs;
    ASSERT_TRUE(xs.ok());
    x11::Monitor m = the_monitor();
    xcb_window_t ours = xs.open({50, 50, 200, 200, 0xFF00FF, "Virodada recording", "com.velmora.virodada"});
    xcb_window_t gone = xs.open({120, 120, 100, 100, 0x00FFFF});
    xs.close(gone);
    xs.sync();
    auto grabber = x11::Grabber::open();
    ASSERT_TRUE(grabber);
    // Beneath ours, windows come and go as fast as the server takes them.
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        vd_test::XScreen other;
        while (!stop.load()) {
            xcb_window_t w = other.open({60 + int(std::rand() % 100), 60, 80, 80, 0x00FF00});
            const uint32_t below = XCB_STACK_MODE_BELOW;
            xcb_configure_window(other.conn(), w, XCB_CONFIG_WINDOW_STACK_MODE, &below);
            other.sync();
            other.close(w);
        }
    });
    x11::GrabSettings s;
    s.source = {0, 0, double(m.width), double(m.height)};
    s.shows_cursor = true;
    s.excluded = {ours, gone};
    size_t unread = 0;
    int grabbed = 0;
    for (; grabbed < 200; ++grabbed) {
        if (!(*grabber)->grab(s, grabbed)) break;
        unread += (*grabber)->drop_unread();
    }
    stop = true;
    churn.join();
    EXPECT_EQ(grabbed, 200);
    EXPECT_EQ(unread, 0u);
}

TEST(X11, ExcludedWindowsArePaintedOutFromWhatLiesBeneathByShape) {
    VD_REQUIRE_DISPLAY();
    vd_test::XScreen xs;
    ASSERT_TRUE(xs.ok());
    x11::Monitor m = the_monitor();
    Quadrants q(xs, int(m.width), int(m.height));
    constexpr uint32_t kCyan = 0x00FFFF, kMagenta = 0xFF00FF, kYellow = 0xFFFF00;
    // A cross-shaped window: bars through its middle, 40 wide.
    xcb_window_t cross = xs.open({100, 100, 200, 200, kCyan});
    const xcb_rectangle_t bars[] = {{0, 80, 200, 40}, {80, 0, 40, 200}};
    xcb_shape_rectangles(xs.conn(), XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, cross, 0, 0, 2,
                         bars);
    xs.sync();
    xcb_window_t ours = xs.open({50, 50, 300, 300, kMagenta, "Virodada recording", "com.velmora.virodada"});
    xs.open({300, 300, 100, 100, kYellow});
    auto grabber = x11::Grabber::open();
    ASSERT_TRUE(grabber);
    x11::GrabSettings s;
    s.source = {0, 0, double(m.width), double(m.height)};
    s.shows_cursor = false;
    s.excluded = {ours};
    struct Probe {
        const char* what;
        uint32_t x, y, colour;
    };
    const Probe probes[] = {
        {"the cross's bar beneath ours", 120, 200, kCyan},
        {"inside the cross's square, outside its shape", 120, 120, kRed},
        {"beneath ours, no other window of ours there", 60, 60, kRed},
        {"a window above ours", 320, 320, kYellow},
        {"outside ours", uint32_t(m.width) - 10, 10, kGreen},
    };
    // The windows' own pictures exist once they are redirected, which the
    // first grab that paints ours out asks for.
    std::vector<std::string> wrong;
    EXPECT_TRUE(vd_test::wait_until([&] {
        auto f = (*grabber)->grab(s, 1);
        if (!f) return false;
        wrong.clear();
        for (const auto& p : probes) {
            if (pixel_at(f->data, f->stride, p.x, p.y) != p.colour)
                wrong.push_back(fmt::format("{}: {:06x}", p.what, pixel_at(f->data, f->stride, p.x, p.y)));
        }
        return wrong.empty();
    })) << fmt::format("{}", fmt::join(wrong, "; "));
}

// Waits until nothing has drawn on the screen for `quiet`: pictures a
// compositing manager sent just before it was stopped may still be on their
// way to the server.
bool screen_quiet(xcb_connection_t* c, std::chrono::milliseconds quiet, std::chrono::seconds deadline) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_damage_id);
    if (!ext || !ext->present) return false;
    std::free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_damage_damage_t damage = xcb_generate_id(c);
    xcb_damage_create(c, damage, root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    xcb_flush(c);
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + deadline;
    auto last = Clock::now();
    bool settled = false;
    while (Clock::now() < end) {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            if ((e->response_type & 0x7f) == ext->first_event + XCB_DAMAGE_NOTIFY) {
                xcb_damage_subtract(c, damage, XCB_NONE, XCB_NONE);
                xcb_flush(c);
                last = Clock::now();
            }
            std::free(e);
        }
        if (Clock::now() - last >= quiet) {
            settled = true;
            break;
        }
        ::poll(nullptr, 0, 10);
    }
    xcb_damage_destroy(c, damage);
    xcb_flush(c);
    return settled;
}

// The watch on the place a window leaves: the X server paints it at once
// when nothing composites; a compositing manager only when it draws next,
// however late that is; a window that was not shown leaves nothing to wait
// for.
TEST(X11Redraw, TheWatchSaysWhenAWindowsPlaceIsDrawnAgain) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        bool compositor;
        bool shown;
    };
    for (const Case c : {Case{"the server alone", false, true}, Case{"a compositing manager late to draw", true, true},
                         Case{"a window never shown", false, false}}) {
        SCOPED_TRACE(c.name);
        vd_test::Desktop desk(vd_test::Desktop::Options{.window_manager = false, .width = 320, .height = 240,
                                                        .compositor = c.compositor});
        ASSERT_FALSE(desk.failure()) << *desk.failure();
        vd_test::XScreen x;
        ASSERT_TRUE(x.ok());
        if (c.compositor) {
            // The manager composites once it holds the screen's selection.
            auto* cm = xcb_intern_atom_reply(x.conn(), xcb_intern_atom(x.conn(), 0, 13, "_NET_WM_CM_S0"), nullptr);
            ASSERT_TRUE(cm);
            const xcb_atom_t selection = cm->atom;
            std::free(cm);
            ASSERT_TRUE(vd_test::wait_until([&] {
                auto* owner =
                    xcb_get_selection_owner_reply(x.conn(), xcb_get_selection_owner(x.conn(), selection), nullptr);
                const bool held = owner && owner->owner != XCB_WINDOW_NONE;
                std::free(owner);
                return held;
            }, 10s)) << "the compositing manager did not start";
        }
        xcb_window_t w = 0;
        if (c.shown) {
            w = x.open({40, 30, 200, 150, kRed});
            // On the screen: with a compositing manager, once it has drawn it.
            auto red_at_centre = [&] {
                const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(x.conn())).data;
                auto cookie = xcb_get_image(x.conn(), XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, 140, 105, 1, 1, ~0u);
                auto* img = xcb_get_image_reply(x.conn(), cookie, nullptr);
                if (!img) return false;
                const uint8_t* px = xcb_get_image_data(img);
                const bool red = xcb_get_image_data_length(img) >= 4 && px[2] > 200 && px[1] < 50 && px[0] < 50;
                std::free(img);
                return red;
            };
            ASSERT_TRUE(vd_test::wait_until(red_at_centre, 10s)) << "the window was never drawn";
        } else {
            w = xcb_generate_id(x.conn());
            const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(x.conn())).data;
            xcb_create_window(x.conn(), XCB_COPY_FROM_PARENT, w, s->root, 40, 30, 200, 150, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, 0, nullptr);
            x.sync();
        }
        auto watch = x11::RedrawWatch::open(w);
        ASSERT_TRUE(watch) << fmt::format("{:#}", watch.error());
        if (!c.shown) {
            EXPECT_TRUE((*watch)->drawn());
            continue;
        }
        EXPECT_FALSE((*watch)->drawn()) << "drawn while the window is still there";
        if (c.compositor) {
            ASSERT_EQ(::kill(desk.compositor_pid(), SIGSTOP), 0);
            // What the manager wrote before it stopped is still drawn by the
            // server, later the busier the machine: a second of quiet, not a
            // moment, tells that it has all been drawn.
            ASSERT_TRUE(screen_quiet(x.conn(), 1s, 20s)) << "the stopped manager's pictures kept coming";
        }
        x.close(w);
        if (c.compositor) {
            // Gone from the server, still on the screen the manager drew.
            EXPECT_FALSE(vd_test::wait_until([&] { return (*watch)->drawn(); }, 300ms));
            ASSERT_EQ(::kill(desk.compositor_pid(), SIGCONT), 0);
        }
        EXPECT_TRUE(vd_test::wait_until([&] { return (*watch)->drawn(); }, 10s));
    }
}

// On a composited screen a see-through window of ours (the capture-area
// guide dims the screen around the area) is taken out by its own picture,
// so the picture is the screen as the compositing manager draws it without
// the window, a window's shadow included, which no window's own picture
// holds; where it is opaque (its outline) the windows beneath are read, and
// a window above it shows as it is. Another window of ours beneath it (the
// settings window under the guide) is taken out too, through the dimming as
// beneath the outline, so the outline shows no strip of what lies under it.
TEST(X11, ASeeThroughWindowOfOursIsTakenOutByItsOwnPicture) {
    constexpr int kW = 320, kH = 240;
    vd_test::Desktop desktop({.window_manager = false, .width = kW, .height = kH, .compositor = true});
    ASSERT_FALSE(desktop.failure()) << *desktop.failure();
    vd_test::XScreen xs;
    ASSERT_TRUE(xs.ok());
    constexpr uint32_t kBeneath = 0x3080C0, kOther = 0xD0C040, kAbove = 0xFFFF00;
    xs.open({0, 0, kW, kH, kBeneath});
    xs.open({20, 20, 100, 60, kOther});
    const xcb_window_t above = xs.open({280, 200, 30, 30, kAbove});
    auto grabber = x11::Grabber::open();
    ASSERT_TRUE(grabber) << fmt::format("{:#}", grabber.error());
    x11::GrabSettings s;
    s.source = {0, 0, double(kW), double(kH)};
    s.shows_cursor = false;
    // Each colour channel within a few steps: the dimming keeps 140 of each
    // 255, so what comes back is rounded.
    auto near = [](uint32_t a, uint32_t b) {
        for (int shift : {0, 8, 16}) {
            if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 4) return false;
        }
        return true;
    };
    struct Probe {
        const char* what;
        uint32_t x, y;
    };
    const Probe probes[] = {
        {"the other window's shadow, beneath the dimming", 70, 84},
        {"the other window, beneath the dimming", 50, 40},
        {"the screen beneath the dimming", 200, 20},
        {"in the clear middle", 160, 120},
        {"beneath the opaque outline", 160, 60},
        {"a window above it", 290, 210},
        {"ours beneath the clear middle", 232, 120},
        {"ours beneath the opaque outline", 239, 120},
        {"ours beneath the dimming", 270, 120},
    };
    // The screen at the probes without the guide, once the manager draws
    // the shadow.
    std::vector<uint32_t> before;
    ASSERT_TRUE(vd_test::wait_until([&] {
        auto g = (*grabber)->grab(s, 1);
        if (!g) return false;
        before.clear();
        for (const auto& p : probes) before.push_back(pixel_at(g->data, g->stride, p.x, p.y));
        // Drawn: the other window and the screen beside it, the shadow darker.
        return near(before[1], kOther) && near(before[2], kBeneath) && !near(before[0], kBeneath);
    })) << "no shadow on the screen";
    auto was = [&](const Probe& p) { return before[size_t(&p - probes)]; };

    const xcb_window_t ours = xs.open_translucent({226, 90, 60, 60, 0}, 0xFF303030);
    // Black at alpha 115 around a clear middle, a solid outline on its top
    // and right edges.
    xcb_window_t guide = xs.open_translucent({0, 0, kW, kH, 0}, 0x73000000);
    ASSERT_NE(guide, 0u) << "no 32-bit visual";
    xs.raise(above);
    auto paint = [&] {
        xs.fill(guide, 0, 0, kW, kH, 0x73000000);
        xs.fill(guide, 80, 60, 160, 120, 0x00000000);
        xs.fill(guide, 80, 60, 160, 2, 0xFF61E1BF);
        xs.fill(guide, 238, 60, 2, 120, 0xFF61E1BF);
    };
    s.excluded = {guide, ours};
    std::vector<std::string> wrong;
    bool dimmed = false;
    EXPECT_TRUE(vd_test::wait_until([&] {
        // The manager draws the guide once it has its picture.
        x11::GrabSettings plain = s;
        plain.excluded.clear();
        auto seen = (*grabber)->grab(plain, 2);
        if (!seen) return false;
        dimmed = !near(pixel_at(seen->data, seen->stride, 200, 20), kBeneath);
        if (!dimmed) {
            paint();
            return false;
        }
        auto f = (*grabber)->grab(s, 3);
        if (!f) return false;
        wrong.clear();
        for (const auto& p : probes) {
            const uint32_t got = pixel_at(f->data, f->stride, p.x, p.y);
            if (!near(got, was(p))) wrong.push_back(fmt::format("{}: {:06x}, not {:06x}", p.what, got, was(p)));
        }
        return wrong.empty();
    })) << (dimmed ? fmt::format("{}", fmt::join(wrong, "; ")) : "the guide never showed dimmed");
}

namespace {

// The largest difference of any colour channel between two pictures of
// the same size, and where it is.
struct Difference {
    int most = 0;
    uint32_t x = 0, y = 0;
};
Difference difference(const std::vector<uint8_t>& a, const capture::VideoFrame& b) {
    Difference d;
    for (uint32_t y = 0; y < b.height; ++y) {
        for (uint32_t x = 0; x < b.width; ++x) {
            const uint8_t* p = a.data() + size_t(y) * b.stride + size_t(x) * 4;
            const uint8_t* q = b.data + size_t(y) * b.stride + size_t(x) * 4;
            for (int c = 0; c < 3; ++c) {
                if (int diff = std::abs(int(p[c]) - int(q[c])); diff > d.most) d = {diff, x, y};
            }
        }
    }
    return d;
}

std::vector<uint8_t> copy_of(const capture::VideoFrame& f) {
    return {f.data, f.data + size_t(f.stride) * f.height};
}

// A grabber of the whole screen without the cursor, and the screen's picture
// once the compositing manager has drawn it and rests: what a picture that
// leaves our windows out must give back.
struct Plain {
    std::unique_ptr<x11::Grabber> grabber;
    x11::GrabSettings settings;
    std::vector<uint8_t> without;
    uint32_t stride = 0;

    void take(vd_test::XScreen& xs, int w, int h) {
        auto g = x11::Grabber::open();
        ASSERT_TRUE(g) << fmt::format("{:#}", g.error());
        grabber = std::move(*g);
        settings.source = {0, 0, double(w), double(h)};
        settings.shows_cursor = false;
        ASSERT_TRUE(screen_quiet(xs.conn(), 300ms, 20s));
        auto plain = grabber->grab(settings, 1);
        ASSERT_TRUE(plain) << fmt::format("{:#}", plain.error());
        without = copy_of(*plain);
        stride = uint32_t(plain->stride);
    }

    // How far a picture is from the screen's in the columns [x0, x1) of the
    // rows [y0, y1), but for the columns [skip0, skip1).
    Difference against(const capture::VideoFrame& f, int x0, int y0, int x1, int y1, int skip0 = 0,
                       int skip1 = 0) const {
        Difference d;
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                if (x >= skip0 && x < skip1) continue;
                const uint8_t* a = without.data() + size_t(y) * stride + size_t(x) * 4;
                const uint8_t* b = f.data + size_t(y) * f.stride + size_t(x) * 4;
                for (int c = 0; c < 3; ++c)
                    if (int diff = std::abs(int(a[c]) - int(b[c])); diff > d.most) d = {diff, uint32_t(x), uint32_t(y)};
            }
        }
        return d;
    }

    // Once the manager draws the guide (the screen's top-left corner changed),
    // whether a picture that leaves `settings.excluded` out comes within
    // `tolerance` of the screen's in that region, by the deadline; `why` says
    // how far the last one was.
    bool matches_under_guide(int x0, int y0, int x1, int y1, int skip0, int skip1, int tolerance,
                             std::string& why) {
        Difference d;
        bool dimmed = false;
        const bool matched = vd_test::wait_until([&] {
            x11::GrabSettings plain = settings;
            plain.excluded.clear();
            auto seen = grabber->grab(plain, 2);
            if (!seen) return false;
            dimmed = pixel_at(seen->data, seen->stride, 20, 20) != pixel_at(without.data(), stride, 20, 20);
            if (!dimmed) return false;
            auto f = grabber->grab(settings, 3);
            if (!f) return false;
            d = against(*f, x0, y0, x1, y1, skip0, skip1);
            return d.most <= tolerance;
        });
        why = dimmed ? fmt::format("differs by {} at {},{}", d.most, d.x, d.y) : "the guide never showed";
        return matched;
    }
};

// The capture-area guide as these tests draw it: black at alpha 115 around a
// clear column, whose left edge is a solid line 2 pixels wide.
xcb_window_t open_guide(vd_test::XScreen& xs, int w, int h, int x, int y, int column_w, int column_h) {
    const xcb_window_t guide = xs.open_translucent({0, 0, w, h, 0}, 0x73000000);
    xs.fill(guide, x, y, column_w, column_h, 0x00000000);
    xs.fill(guide, x, y, 2, column_h, 0xFF61E1BF);
    return guide;
}

// The child of the root that holds `w`: the window manager's frame.
xcb_window_t frame_of(xcb_connection_t* c, xcb_window_t w) {
    for (int depth = 0; depth < 8; ++depth) {
        xcb_query_tree_reply_t* t = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
        if (!t) return 0;
        const bool top = t->parent == t->root;
        const xcb_window_t parent = t->parent;
        std::free(t);
        if (top) return w;
        w = parent;
    }
    return 0;
}

struct FrameBox {
    int x = 0, y = 0, w = 0, h = 0;
};

// Where the window manager shows `w` in its frame, border included; none
// until it shows the frame. openbox makes a frame of 1 by 1 at the screen's
// corner, puts the window in it, and only then gives the frame its size and
// place, before it maps it.
std::optional<FrameBox> frame_box(xcb_connection_t* c, xcb_window_t w) {
    const xcb_window_t frame = frame_of(c, w);
    if (frame == 0 || frame == w) return std::nullopt;
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, frame), nullptr);
    const bool shown = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
    if (!shown) return std::nullopt;
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, frame), nullptr);
    if (!g) return std::nullopt;
    const FrameBox b{g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width};
    std::free(g);
    return b;
}

}  // namespace

// A decorated window of ours under a compositing manager that draws window
// shadows (xcompmgr -c): the shadow lies outside the window, on what lies
// beneath, and is in nobody's picture; the picture that leaves ours out
// shows neither the window nor its shadow.
TEST(X11, ADecoratedWindowOfOursLeavesNoShadowInThePicture) {
    constexpr int kW = 480, kH = 360;
    vd_test::Desktop desktop({.width = kW, .height = kH, .compositor = true});
    ASSERT_FALSE(desktop.failure()) << *desktop.failure();
    vd_test::XScreen xs;
    ASSERT_TRUE(xs.ok());
    constexpr uint32_t kBeneath = 0x3080C0, kOther = 0xD0C040, kOurs = 0x202020;
    const xcb_window_t desk = xs.open({0, 0, kW, kH, kBeneath});
    // Another window, its own shadow out of the reach of ours.
    const xcb_window_t other = xs.open({0, 250, 40, 80, kOther});
    Plain p;
    ASSERT_NO_FATAL_FAILURE(p.take(xs, kW, kH));
    auto& grabber = p.grabber;
    x11::GrabSettings& s = p.settings;
    const std::vector<uint8_t>& without = p.without;
    ASSERT_EQ(pixel_at(without.data(), p.stride, 240, 120), kBeneath) << "the manager never drew the desktop";

    const xcb_window_t ours = xs.open({150, 100, 160, 100, kOurs, "Virodada \u2014 Advanced settings",
                                       "com.velmora.virodada", std::nullopt, true});
    // Shown in its frame with its shadow: the screen changed outside the
    // frame too.
    int fx = 0, fy = 0, fw = 0, fh = 0;
    std::string seen;
    ASSERT_TRUE(vd_test::wait_until([&] {
        const auto framed = frame_box(xs.conn(), ours);
        if (!framed) return false;
        fx = framed->x, fy = framed->y, fw = framed->w, fh = framed->h;
        // The window manager stacks its frames above the windows it does
        // not manage: those go beneath again, in their order.
        const uint32_t below = XCB_STACK_MODE_BELOW;
        for (xcb_window_t w : {other, desk}) xcb_configure_window(xs.conn(), w, XCB_CONFIG_WINDOW_STACK_MODE, &below);
        xs.sync();
        auto f = grabber->grab(s, 2);
        if (!f || fx < 8 || fy < 8 || fx + fw > kW || fy + fh > kH) return false;
        const uint32_t middle = pixel_at(f->data, f->stride, uint32_t(fx + fw / 2), uint32_t(fy + fh / 2));
        const uint32_t outside = pixel_at(f->data, f->stride, uint32_t(fx - 4), uint32_t(fy - 4));
        seen = fmt::format("{:06x} in the middle, {:06x} beside it", middle, outside);
        return middle == kOurs && outside != kBeneath;
    })) << "no shadow around the window: " << seen << " (the frame at " << fx << "," << fy << " " << fw << "x" << fh
        << ")";

    s.excluded = {ours};
    Difference d;
    EXPECT_TRUE(vd_test::wait_until([&] {
        auto f = grabber->grab(s, 3);
        if (!f) return false;
        d = difference(without, *f);
        return d.most <= 2;
    })) << "differs by " << d.most << " at " << d.x << "," << d.y << " (the frame at " << fx << "," << fy << " "
        << fw << "x" << fh << ")";
}

// The capture-area guide over a see-through window of another program (a
// taskbar, blended by the compositing manager over what lies beneath): its
// clear middle beside its opaque outline shows that window as the screen
// does without the guide, not as its own picture alone holds it.
TEST(X11, TheClearPartOfASeeThroughWindowOfOursBesideItsOutlineIsTheScreenAsItWas) {
    constexpr int kW = 320, kH = 240;
    vd_test::Desktop desktop({.window_manager = false, .width = kW, .height = kH, .compositor = true});
    ASSERT_FALSE(desktop.failure()) << *desktop.failure();
    vd_test::XScreen xs;
    ASSERT_TRUE(xs.ok());
    xs.open({0, 0, kW, kH, 0x3080C0});
    // A grey bar at alpha 192, premultiplied.
    ASSERT_NE(xs.open_translucent({0, 190, kW, 50, 0}, 0xC0404040), 0u) << "no 32-bit visual";
    Plain p;
    ASSERT_NO_FATAL_FAILURE(p.take(xs, kW, kH));

    // Dimmed around a clear column that reaches down over the bar, its left
    // edge a solid line.
    struct {
        int x, y, w, h;
    } const clear{80, 40, 160, 200};
    p.settings.excluded = {open_guide(xs, kW, kH, clear.x, clear.y, clear.w, clear.h)};
    // The clear column right of the line, where the guide shows nothing.
    std::string why;
    EXPECT_TRUE(p.matches_under_guide(clear.x + 2, clear.y, clear.x + clear.w, clear.y + clear.h, 0, 0, 2, why)) << why;
}

// A decorated window of ours just above a see-through taskbar (stacked
// above it, as a dock is), with the capture-area guide over both: the
// taskbar over the margin where the manager may draw our window's shadow is
// the screen as it was, as it is without the guide, not the flat colour of
// the taskbar's own picture; so is the dimmed and the clear part of the
// guide there, beside its outline.
TEST(X11, ATaskbarBesideADecoratedWindowOfOursUnderTheGuideIsTheScreenAsItWas) {
    constexpr int kW = 480, kH = 360;
    vd_test::Desktop desktop({.width = kW, .height = kH, .compositor = true});
    ASSERT_FALSE(desktop.failure()) << *desktop.failure();
    vd_test::XScreen xs;
    ASSERT_TRUE(xs.ok());
    constexpr uint32_t kBeneath = 0x3080C0, kOurs = 0x202020;
    const xcb_window_t desk = xs.open({0, 0, kW, kH, kBeneath});
    // The window manager frames what is mapped once it runs.
    ASSERT_TRUE(screen_quiet(xs.conn(), 300ms, 20s));
    const xcb_window_t ours = xs.open({150, 60, 160, 100, kOurs, "Virodada \u2014 Advanced settings",
                                       "com.velmora.virodada", std::nullopt, true});
    std::optional<FrameBox> framed;
    // Said when the frame never comes: whether the manager took the window
    // on (its client list), and where the window is in the tree and whether
    // it is mapped.
    auto where = [&] {
        const std::string id = std::to_string(ours);
        return "\nthe manager's clients: " +
               vd_test::run_tool({"xprop", "-root", "_NET_CLIENT_LIST"}).value_or("(unreadable)") +
               "the window: " + vd_test::run_tool({"xwininfo", "-id", id, "-tree"}).value_or("(unreadable)") +
               vd_test::Desktop::xwininfo(ours);
    };
    ASSERT_TRUE(vd_test::wait_until([&] { return (framed = frame_box(xs.conn(), ours)).has_value(); }))
        << "the window was never framed" << where() << desktop.managers();
    const uint32_t below = XCB_STACK_MODE_BELOW;
    xcb_configure_window(xs.conn(), desk, XCB_CONFIG_WINDOW_STACK_MODE, &below);
    // The taskbar, 11 pixels below the frame: a grey at alpha 192.
    constexpr int kBarHeight = 40;
    const int bar_y = framed->y + framed->h + 11;
    ASSERT_LE(bar_y + kBarHeight, kH) << "the frame is at " << framed->y << " " << framed->h;
    ASSERT_NE(xs.open_translucent({0, bar_y, kW, kBarHeight, 0}, 0xC0404040), 0u) << "no 32-bit visual";
    Plain p;
    ASSERT_NO_FATAL_FAILURE(p.take(xs, kW, kH));

    // Dimmed around a clear column that reaches down over the taskbar.
    constexpr int kClearX = 200, kClearW = 80, kLine = 2;
    p.settings.excluded = {open_guide(xs, kW, kH, kClearX, 0, kClearW, kH), ours};
    // The taskbar, but beneath the opaque line, where the screen shows
    // nothing of it; each channel within a few steps: the dimming keeps 140
    // of each 255, so what comes back through it is rounded.
    std::string why;
    EXPECT_TRUE(p.matches_under_guide(0, bar_y, kW, bar_y + kBarHeight, kClearX, kClearX + kLine, 4, why)) << why;
}

// Where the compositor blurs behind a see-through window of ours (KWin's
// blur effect, announced on the root, asked by the window), the screen less
// the window's colour is the blurred background: such a window is taken out
// from what lies beneath, whatever its alpha. (A window nearly opaque shows
// so little of what lies beneath that its own picture could not give it
// back.)
TEST(X11, ASeeThroughWindowOfOursTheCompositorBlursBehindIsTakenOutFromBeneath) {
    constexpr int kW = 320, kH = 240;
    vd_test::Desktop desktop({.window_manager = false, .width = kW, .height = kH, .compositor = true});
    ASSERT_FALSE(desktop.failure()) << *desktop.failure();
    vd_test::XScreen xs;
    ASSERT_TRUE(xs.ok());
    constexpr uint32_t kBeneath = 0x3080C0;
    xs.open({0, 0, kW, kH, kBeneath});
    Plain p;
    ASSERT_NO_FATAL_FAILURE(p.take(xs, kW, kH));
    auto& grabber = p.grabber;
    x11::GrabSettings& s = p.settings;
    const std::vector<uint8_t>& without = p.without;

    auto intern = [&](std::string_view name) {
        xcb_intern_atom_reply_t* r =
            xcb_intern_atom_reply(xs.conn(), xcb_intern_atom(xs.conn(), 0, uint16_t(name.size()), name.data()), nullptr);
        const xcb_atom_t a = r ? r->atom : 0;
        std::free(r);
        return a;
    };
    const xcb_atom_t blur = intern("_KDE_NET_WM_BLUR_BEHIND_REGION");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(xs.conn())).data->root;
    // KWin's announcement: a property of the atom's own name and type, one byte.
    const uint8_t dummy = 0;
    xcb_change_property(xs.conn(), XCB_PROP_MODE_REPLACE, root, blur, blur, 8, 1, &dummy);
    const xcb_window_t ours = xs.open_translucent({60, 40, 200, 160, 0, "Virodada", "com.velmora.virodada"}, 0xFC0A0A0A);
    ASSERT_NE(ours, 0u) << "no 32-bit visual";
    // The window's ask: an empty region, all of it.
    xcb_change_property(xs.conn(), XCB_PROP_MODE_REPLACE, ours, blur, XCB_ATOM_CARDINAL, 32, 0, nullptr);
    xs.sync();
    ASSERT_TRUE(vd_test::wait_until([&] {
        auto f = grabber->grab(s, 2);
        return f && pixel_at(f->data, f->stride, 160, 120) != kBeneath;
    })) << "the window never showed";

    s.excluded = {ours};
    Difference d;
    EXPECT_TRUE(vd_test::wait_until([&] {
        auto f = grabber->grab(s, 3);
        if (!f) return false;
        d = difference(without, *f);
        return d.most <= 2;
    })) << "differs by " << d.most << " at " << d.x << "," << d.y;
    xcb_delete_property(xs.conn(), root, blur);
    xs.sync();
}

namespace {

// A window the tests make themselves on `c`: a child of `parent`, with a
// colour of its own, or with no background at all (the server paints
// nothing into it, as KWin makes its frames).
xcb_window_t make_window(xcb_connection_t* c, xcb_window_t parent, int x, int y, int w, int h,
                         std::optional<uint32_t> rgb) {
    const xcb_window_t win = xcb_generate_id(c);
    const uint32_t values[] = {rgb ? *rgb : uint32_t(XCB_BACK_PIXMAP_NONE), 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, parent, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      (rgb ? XCB_CW_BACK_PIXEL : XCB_CW_BACK_PIXMAP) | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, win);
    return win;
}

// A stand-in for a window manager that composites and draws decorations
// itself, as KWin on X11 does: one connection owns the window manager's
// and the compositing manager's selections, makes each frame (no
// background of its own, at the depth of the client) with a wrapper inside
// that holds the client, and has every top-level window redirected. The
// title bar it draws on the screen only, outside every window's picture;
// here the X server draws the windows, and the stand-in its title bars
// over them where nothing above hides them.
class DecoratingCompositor {
public:
    static constexpr int kTitle = 20;

    explicit DecoratingCompositor(vd_test::XScreen& wm) : wm_(wm) {
        xcb_connection_t* c = wm_.conn();
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const xcb_window_t owner = xcb_generate_id(c);
        xcb_create_window(c, 0, owner, root_, -100, -100, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        for (const char* name : {"WM_S0", "_NET_WM_CM_S0"}) {
            xcb_intern_atom_reply_t* a =
                xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
            if (a) xcb_set_selection_owner(c, owner, a->atom, XCB_CURRENT_TIME);
            std::free(a);
        }
        xcb_composite_redirect_subwindows(c, root_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        wm_.sync();
    }

    struct Framed {
        xcb_window_t frame = 0, client = 0;
        FrameBox box;  // the frame, root coordinates
    };

    // `client` (made by the application on its own connection) framed at
    // x, y with a title bar above it.
    Framed frame(vd_test::XScreen& app, int x, int y, int w, int h, uint32_t rgb, const vd_test::XScreen::Spec& names) {
        xcb_connection_t* c = wm_.conn();
        const xcb_window_t frame = make_window(c, root_, x, y, w, h + kTitle, std::nullopt);
        const xcb_window_t wrapper = make_window(c, frame, 0, kTitle, w, h, std::nullopt);
        wm_.sync();
        const xcb_window_t client = make_window(app.conn(), wrapper, 0, 0, w, h, rgb);
        app.name(client, names);
        app.sync();
        return {frame, client, {x, y, w, h + kTitle}};
    }

    // Paints `framed`'s title bar on the screen but where `above` lies.
    void draw_title(const Framed& framed, uint32_t rgb, const FrameBox& above) {
        xcb_connection_t* c = wm_.conn();
        const xcb_gcontext_t gc = xcb_generate_id(c);
        const uint32_t values[] = {rgb, XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS};
        xcb_create_gc(c, gc, root_, XCB_GC_FOREGROUND | XCB_GC_SUBWINDOW_MODE, values);
        const FrameBox& b = framed.box;
        // The part left of what lies above; the tests keep it so.
        const int right = std::min(b.x + b.w, above.x);
        const xcb_rectangle_t r{int16_t(b.x), int16_t(b.y), uint16_t(right - b.x), uint16_t(kTitle)};
        xcb_poly_fill_rectangle(c, root_, gc, 1, &r);
        xcb_free_gc(c, gc);
        wm_.sync();
    }

private:
    vd_test::XScreen& wm_;
    xcb_window_t root_ = 0;
};

}  // namespace

// Under a window manager that draws the decorations itself, outside every
// window's picture (KWin), another window's title bar under the margin
// where the manager may draw the shadow of a decorated window of ours is
// the screen as it is; under our window, where nothing of it can be known,
// black, never ours nor what lies beneath the title bar; the window inside
// it comes from its picture as before.
TEST(X11, AnotherWindowsTitleBarTheManagerDrawsBesideADecoratedWindowOfOursIsTheScreens) {
    constexpr int kW = 480, kH = 360;
    vd_test::Desktop desktop({.window_manager = false, .width = kW, .height = kH});
    ASSERT_FALSE(desktop.failure()) << *desktop.failure();
    vd_test::XScreen xs, wm;
    ASSERT_TRUE(xs.ok() && wm.ok());
    DecoratingCompositor kwin(wm);
    constexpr uint32_t kBeneath = 0x3080C0, kOther = 0xD0C040, kTitleBar = 0x8040A0, kOurs = 0x202020;
    xs.open({0, 0, kW, kH, kBeneath});
    const auto other = kwin.frame(xs, 40, 150, 260, 60, kOther, {});
    const auto ours = kwin.frame(xs, 180, 60, 160, 100, kOurs,
                                 {0, 0, 0, 0, 0, "Virodada \u2014 Advanced settings", "com.velmora.virodada"});
    const FrameBox& o = other.box;
    const FrameBox& f = ours.box;
    ASSERT_GT(o.y, f.y);
    ASSERT_LT(o.y + DecoratingCompositor::kTitle, f.y + f.h) << "the title bar is not under ours";

    auto grabber = x11::Grabber::open();
    ASSERT_TRUE(grabber) << fmt::format("{:#}", grabber.error());
    x11::GrabSettings s;
    s.source = {0, 0, double(kW), double(kH)};
    s.shows_cursor = false;
    // The screen with the title bar drawn.
    std::vector<uint8_t> screen;
    uint32_t stride = 0;
    ASSERT_TRUE(vd_test::wait_until([&] {
        kwin.draw_title(other, kTitleBar, f);
        auto g = (*grabber)->grab(s, 1);
        if (!g || pixel_at(g->data, g->stride, uint32_t(o.x + 10), uint32_t(o.y + 5)) != kTitleBar) return false;
        screen = copy_of(*g);
        stride = uint32_t(g->stride);
        return pixel_at(g->data, g->stride, uint32_t(f.x + 10), uint32_t(f.y + f.h - 5)) == kOurs;
    })) << "the title bar or ours never showed";

    s.excluded = {ours.client};
    auto t = (*grabber)->grab(s, 2);
    ASSERT_TRUE(t) << fmt::format("{:#}", t.error());
    struct Probe {
        const char* what;
        int x, y;
        uint32_t colour;
    };
    const Probe probes[] = {
        {"the title bar beside ours, in its margin", f.x - 40, o.y + 5, kTitleBar},
        {"the title bar beside ours, right at its edge", f.x - 1, o.y + 5, kTitleBar},
        {"the title bar under ours", f.x + 20, o.y + 5, 0x000000},
        {"the other window under ours", f.x + 20, o.y + DecoratingCompositor::kTitle + 2, kOther},
        {"the screen under ours", f.x + 20, f.y + 20, kBeneath},
    };
    std::vector<std::string> wrong;
    for (const Probe& p : probes) {
        const uint32_t got = pixel_at(t->data, t->stride, uint32_t(p.x), uint32_t(p.y));
        if (got != p.colour) wrong.push_back(fmt::format("{}: {:06x}, not {:06x}", p.what, got, p.colour));
    }
    EXPECT_TRUE(wrong.empty()) << fmt::format("{}", fmt::join(wrong, "; "));
    // Outside ours, all of it as the screen.
    Difference d;
    for (uint32_t y = 0; y < uint32_t(kH); ++y) {
        for (uint32_t x = 0; x < uint32_t(kW); ++x) {
            if (int(x) >= f.x && int(x) < f.x + f.w && int(y) >= f.y && int(y) < f.y + f.h) continue;
            const uint32_t a = pixel_at(screen.data(), stride, x, y), b = pixel_at(t->data, t->stride, x, y);
            if (a != b) {
                d = {1, x, y};
                break;
            }
        }
        if (d.most) break;
    }
    EXPECT_EQ(d.most, 0) << "differs from the screen at " << d.x << "," << d.y;
}

// Under a compositing manager that draws every window's shadow (xcompmgr
// -c) beside a window manager that draws its decorations into its frames
// (openbox): another decorated window's shadow under the margin round a
// decorated window of ours, away from our own shadow, is the screen as it
// was; its title bar under ours comes from its frame's picture as before.
TEST(X11, AnotherWindowsShadowBesideADecoratedWindowOfOursIsTheScreenAsItWas) {
    constexpr int kW = 480, kH = 360;
    vd_test::Desktop desktop({.width = kW, .height = kH, .compositor = true});
    ASSERT_FALSE(desktop.failure()) << *desktop.failure();
    vd_test::XScreen xs;
    ASSERT_TRUE(xs.ok());
    constexpr uint32_t kBeneath = 0x3080C0, kOther = 0xD0C040, kOurs = 0x202020;
    const xcb_window_t desk = xs.open({0, 0, kW, kH, kBeneath});
    ASSERT_TRUE(screen_quiet(xs.conn(), 300ms, 20s));
    // Each where the test asks it: the manager places a new window itself,
    // and moves it where its client asks.
    auto framed_at = [&](xcb_window_t w, int x, int y) {
        std::optional<FrameBox> b;
        const bool placed = vd_test::wait_until([&] {
            const uint32_t at[] = {uint32_t(x), uint32_t(y)};
            xcb_configure_window(xs.conn(), w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
            xs.sync();
            b = frame_box(xs.conn(), w);
            return b && std::abs(b->x - x) < 16 && std::abs(b->y - y) < 32;
        });
        return placed ? b : std::nullopt;
    };
    const xcb_window_t other = xs.open({40, 150, 260, 50, kOther, "A pattern", "pattern", std::nullopt, true});
    const auto o = framed_at(other, 40, 150);
    ASSERT_TRUE(o) << "the other window was never framed where asked" << desktop.managers();
    const uint32_t below = XCB_STACK_MODE_BELOW;
    xcb_configure_window(xs.conn(), desk, XCB_CONFIG_WINDOW_STACK_MODE, &below);
    Plain p;
    ASSERT_NO_FATAL_FAILURE(p.take(xs, kW, kH));

    const xcb_window_t ours = xs.open({180, 80, 160, 80, kOurs, "Virodada \u2014 Advanced settings",
                                       "com.velmora.virodada", std::nullopt, true});
    const auto f = framed_at(ours, 180, 60);
    ASSERT_TRUE(f) << "our window was never framed where asked" << desktop.managers();
    xcb_configure_window(xs.conn(), desk, XCB_CONFIG_WINDOW_STACK_MODE, &below);
    // The other keeps the focus, and with it the title bar it had.
    xcb_set_input_focus(xs.conn(), XCB_INPUT_FOCUS_POINTER_ROOT, other, XCB_CURRENT_TIME);
    xs.sync();
    // xcompmgr's shadow reaches 15 pixels left of and above a window, 22
    // right of and below it: the other's lower shadow lies in our margin,
    // below ours.
    constexpr int kBefore = 15, kAfter = 22;
    const int o_bottom = o->y + o->h, f_bottom = f->y + f->h;
    ASSERT_TRUE(o->y < f_bottom && o->x + o->w > f->x)
        << "the other window is not under ours: " << o->y << " " << o->x + o->w << ", ours " << f_bottom << " " << f->x;
    ASSERT_TRUE(o_bottom > f_bottom + kAfter && o_bottom + kAfter < f_bottom + 96)
        << "the other's shadow is not in our margin alone: " << o_bottom << ", ours ends at " << f_bottom;
    p.settings.excluded = {ours};
    Difference outside, under;
    const bool matched = vd_test::wait_until([&] {
        auto g = p.grabber->grab(p.settings, 2);
        if (!g) return false;
        // All but ours and its own shadow.
        outside = {};
        for (const auto& [x0, y0, x1, y1] :
             {std::array{0, 0, kW, f->y - kBefore}, std::array{0, f_bottom + kAfter + 1, kW, kH},
              std::array{0, 0, f->x - kBefore, kH}, std::array{f->x + f->w + kAfter + 1, 0, kW, kH}}) {
            if (Difference d = p.against(*g, x0, y0, x1, y1); d.most > outside.most) outside = d;
        }
        // The other's frame under ours.
        under = p.against(*g, std::max(o->x, f->x), o->y, std::min(o->x + o->w, f->x + f->w), f_bottom);
        return outside.most <= 2 && under.most <= 2;
    });
    EXPECT_TRUE(matched) << "beside ours differs by " << outside.most << " at " << outside.x << "," << outside.y
                         << "; under ours by " << under.most << " at " << under.x << "," << under.y << " (ours at "
                         << f->x << "," << f->y << " " << f->w << "x" << f->h << ", the other at " << o->x << ","
                         << o->y << " " << o->w << "x" << o->h << ")";
}

// Beside windows of ours that stand still, a picture asks the server for
// the grab and the cursor and for nothing else: what the repair needs of the
// window tree (our frames, the windows beneath, their shapes, their
// pictures) is kept from the server's events. Counted by a relay between
// the grabber and the server, against pictures without our windows; each
// picture is still the screen as it was without them.
TEST(X11, BesideOurWindowsStandingStillAPictureAsksAtMostFourRequests) {
    constexpr int kW = 480, kH = 360;
    vd_test::Desktop desktop({.width = kW, .height = kH, .compositor = true});
    ASSERT_FALSE(desktop.failure()) << *desktop.failure();
    vd_test::XRequestCounter counter(desktop.display());
    ASSERT_TRUE(counter.ok());
    vd_test::XScreen xs;
    ASSERT_TRUE(xs.ok());
    constexpr uint32_t kBeneath = 0x3080C0, kOther = 0xD0C040, kOurs = 0x202020;
    const xcb_window_t desk = xs.open({0, 0, kW, kH, kBeneath});
    const xcb_window_t other = xs.open({0, 250, 40, 80, kOther});
    Plain p;
    ASSERT_NO_FATAL_FAILURE(p.take(xs, kW, kH));
    auto counted = x11::Grabber::open({.display = desktop.display(), .socket_folder = counter.folder()});
    ASSERT_TRUE(counted) << fmt::format("{:#}", counted.error());
    x11::GrabSettings s = p.settings;
    // The cursor is drawn too, in the bottom right corner, which is left
    // out of the comparison.
    s.shows_cursor = true;
    xs.warp_pointer(kW - 2, kH - 2);
    constexpr int kCorner = 32;
    constexpr int kPictures = 30;
    // Requests a picture over `kPictures` pictures, each within `tolerance`
    // of the screen without our windows; -1 when one is not.
    auto per_picture = [&](int tolerance, Difference& worst) {
        const uint64_t before = counter.requests();
        for (int i = 0; i < kPictures; ++i) {
            auto f = (*counted)->grab(s, i);
            if (!f) return -1.0;
            const Difference d = p.against(*f, 0, 0, kW, kH - kCorner);
            if (d.most > worst.most) worst = d;
        }
        const double n = double(counter.requests() - before) / kPictures;
        return worst.most <= tolerance ? n : -1.0;
    };
    Difference none;
    const double without_ours = per_picture(0, none);
    EXPECT_GE(without_ours, 1.0) << "the relay counted nothing";

    const xcb_window_t ours = xs.open({150, 100, 160, 100, kOurs, "Virodada \u2014 Advanced settings",
                                       "com.velmora.virodada", std::nullopt, true});
    ASSERT_TRUE(vd_test::wait_until([&] { return frame_box(xs.conn(), ours).has_value(); }))
        << "the window was never framed" << desktop.managers();
    const uint32_t below = XCB_STACK_MODE_BELOW;
    for (xcb_window_t w : {other, desk}) xcb_configure_window(xs.conn(), w, XCB_CONFIG_WINDOW_STACK_MODE, &below);
    xs.sync();

    struct Case {
        const char* name;
        bool guide;
        int tolerance;  // the guide's dimming is given back rounded
    };
    for (const Case& c : {Case{"the settings window", false, 2}, Case{"and the guide over it", true, 4}}) {
        SCOPED_TRACE(c.name);
        s.excluded = {ours};
        if (c.guide) s.excluded.push_back(open_guide(xs, kW, kH, 200, 0, 80, kH));
        Difference d;
        ASSERT_TRUE(vd_test::wait_until([&] {
            auto f = (*counted)->grab(s, 1);
            if (!f) return false;
            d = p.against(*f, 0, 0, kW, kH - kCorner);
            return d.most <= c.tolerance;
        })) << "differs by " << d.most << " at " << d.x << "," << d.y;
        ASSERT_TRUE(screen_quiet(xs.conn(), 300ms, 20s));
        Difference worst;
        const double beside = per_picture(c.tolerance, worst);
        EXPECT_GE(beside, 0.0) << "a picture differs by " << worst.most << " at " << worst.x << "," << worst.y;
        EXPECT_LE(beside, 4.0) << "without our windows: " << without_ours;
    }
}

// A window of ours that moves, changes its size or its shape during a take
// is left out at its new place from the first picture after the change.
TEST(X11, TheRepairFollowsAWindowOfOursThatMovesResizesAndReshapes) {
    VD_REQUIRE_DISPLAY();
    vd_test::XScreen xs;
    ASSERT_TRUE(xs.ok());
    x11::Monitor m = the_monitor();
    Quadrants q(xs, int(m.width), int(m.height));
    Plain p;
    ASSERT_NO_FATAL_FAILURE(p.take(xs, int(m.width), int(m.height)));
    constexpr uint32_t kMagenta = 0xFF00FF;
    const xcb_window_t ours = xs.open({100, 100, 120, 90, kMagenta, "Virodada recording", "com.velmora.virodada"});
    x11::GrabSettings s = p.settings;
    s.excluded = {ours};
    Difference d;
    ASSERT_TRUE(vd_test::wait_until([&] {
        auto f = p.grabber->grab(s, 1);
        if (!f) return false;
        d = difference(p.without, *f);
        return d.most == 0;
    })) << "differs by " << d.most << " at " << d.x << "," << d.y;

    const xcb_rectangle_t cross[] = {{0, 60, 200, 40}, {80, 0, 40, 160}};
    struct Change {
        const char* name;
        std::function<void()> make;
        int x, y;  // a pixel of ours after the change
    };
    const std::vector<Change> changes = {
        {"moved", [&] {
             const uint32_t at[] = {uint32_t(m.width / 2 - 60), uint32_t(m.height / 2 - 45)};
             xcb_configure_window(xs.conn(), ours, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
         }, int(m.width / 2), int(m.height / 2)},
        {"resized", [&] {
             const uint32_t size[] = {200, 160};
             xcb_configure_window(xs.conn(), ours, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
         }, int(m.width / 2 + 130), int(m.height / 2 + 100)},
        {"reshaped", [&] {
             xcb_shape_rectangles(xs.conn(), XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED,
                                  ours, 0, 0, 2, cross);
         }, int(m.width / 2 + 30), int(m.height / 2 + 30)},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        c.make();
        xs.sync();
        auto f = p.grabber->grab(s, 2);
        ASSERT_TRUE(f) << fmt::format("{:#}", f.error());
        d = difference(p.without, *f);
        EXPECT_EQ(d.most, 0) << "the first picture after the change differs at " << d.x << "," << d.y;
        // The window is there on the screen.
        x11::GrabSettings plain = s;
        plain.excluded.clear();
        auto seen = p.grabber->grab(plain, 3);
        ASSERT_TRUE(seen);
        EXPECT_EQ(pixel_at(seen->data, seen->stride, uint32_t(c.x), uint32_t(c.y)), kMagenta);
    }
}
