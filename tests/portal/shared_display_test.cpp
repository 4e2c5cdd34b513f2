// The grant of a Wayland session: which capture a session gets, which X
// display a shared stream is, and the grant through the real portal
// frontend, a desktop backend of the tests' own and a private PipeWire with
// a moving source, beside an X server that shows a still picture of another
// colour.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/screencast/screencast.hpp"
#include "portal/portal.hpp"
#include "testing/desktop_portal.hpp"
#include "testing/pipewire_rig.hpp"
#include "testing/wait.hpp"
#include "xtest/x_windows.hpp"

using namespace virodada;
using namespace std::chrono_literals;
using vd_test::DesktopPortal;

// Checks the choice between the X11 and portal paths as a table. A named Wayland display selects
// the portal even when the session type says "x11"; with no display name, the session type
// "wayland" is enough. The type is not matched by its beginning, as "Wayland-ish" stays on X11.
TEST(SharedDisplay, AWaylandSessionRecordsThroughThePortal) {
    using portal::CapturePath;
    struct Case {
        std::optional<std::string_view> session_type, wayland_display;
        CapturePath path;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, CapturePath::X11},   {"x11", std::nullopt, CapturePath::X11},
        {"wayland", std::nullopt, CapturePath::Portal},   {std::nullopt, "wayland-0", CapturePath::Portal},
        {"x11", "wayland-1", CapturePath::Portal},        {"tty", "", CapturePath::X11},
        {"Wayland-ish", std::nullopt, CapturePath::X11},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(portal::capture_path(c.session_type, c.wayland_display), c.path)
            << c.session_type.value_or("(unset)") << " / " << c.wayland_display.value_or("(unset)");
    }
}

// Feeds match_displays() the stream descriptions that different desktops give and checks which X
// display each stream is taken for. A wrong name is worse than none here: where position and size
// leave two candidates, the stream gets an id of its own, "shared-" and its one-based place in the
// list.
TEST(SharedDisplay, AStreamNamesADisplayOnlyWhereTheDesktopsAnswerNamesExactlyOne) {
    auto monitor = [](std::string id, int x, int y, uint32_t w, uint32_t h) {
        x11::Monitor m;
        m.id = std::move(id);
        m.x = x;
        m.y = y;
        m.width = w;
        m.height = h;
        return m;
    };
    // These two differ in size, so a size alone can identify one of them.
    const std::vector<x11::Monitor> two = {monitor("1", 0, 0, 1920, 1080), monitor("2", 1920, 0, 1280, 1024)};
    // Equal sizes, so only a position can tell these apart.
    const std::vector<x11::Monitor> twins = {monitor("1", 0, 0, 1280, 720), monitor("2", 1280, 0, 1280, 720)};
    const std::vector<x11::Monitor> one = {monitor("1", 0, 0, 1280, 720)};
    using S = screencast::SharedStream;
    using P = std::pair<int32_t, int32_t>;
    // GNOME: logical place and size; KDE: no place, mode pixels; wlroots: (0,0).
    auto gnome = [](uint32_t node, int x, int y, int w, int h) { return S{node, P{x, y}, P{w, h}, 1}; };
    // The type defaults to 1, an ordinary monitor; the case that passes 4 expects the label of a
    // virtual screen.
    auto kde = [](uint32_t node, int w, int h, uint32_t type = 1) { return S{node, std::nullopt, P{w, h}, type}; };
    // The position is (0,0) whichever output is shared, so it must not count as evidence for the
    // left monitor.
    auto wlr = [](uint32_t node, int w, int h) { return S{node, P{0, 0}, P{w, h}, 1}; };
    struct Case {
        std::string name;
        std::vector<S> streams;
        std::vector<x11::Monitor> monitors;
        std::vector<std::string> ids;  // per stream
        std::vector<std::string> labels;
        // Says whether a position of (0,0) may be believed. The same stream beside the twins is
        // display 1 with this set and "shared-1" without it.
        bool origin_is_place = false;  // GNOME's backend answers
    };
    // Some cases turn on arithmetic. 2560 x 720 is the twins side by side, 1280 + 1280, hence the
    // whole workspace. 2560 x 1440 equals no display's size, yet with one stream and one display
    // there is nothing to confuse, so it is named; 3840 x 2160 beside two displays is not. When
    // two streams claim display 1, the first keeps it and the second becomes "shared-2", so that
    // no id occurs twice.
    const std::vector<Case> cases = {
        {"gnome: the second monitor", {gnome(7, 1920, 0, 1280, 1024)}, two, {"2"}, {"display 2"}},
        {"gnome: both, in the desktop's order", {gnome(8, 1920, 0, 1280, 1024), gnome(7, 0, 0, 1920, 1080)}, two,
         {"2", "1"}, {"display 2", "display 1"}},
        {"gnome: the right of two same-size monitors", {gnome(5, 1280, 0, 1280, 720)}, twins, {"2"}, {"display 2"}},
        {"gnome: the left of two same-size monitors", {gnome(5, 0, 0, 1280, 720)}, twins, {"1"}, {"display 1"}, true},
        {"the same (0,0) from a desktop whose origin is no place", {gnome(5, 0, 0, 1280, 720)}, twins, {"shared-1"},
         {"the shared screen"}},
        {"gnome: both of two same-size monitors", {gnome(5, 0, 0, 1280, 720), gnome(6, 1280, 0, 1280, 720)}, twins,
         {"1", "2"}, {"display 1", "display 2"}},
        {"a place no display has", {gnome(9, 100, 100, 640, 480)}, two, {"shared-1"}, {"the shared screen"}},
        {"kde: a size only one has", {kde(5, 1920, 1080)}, two, {"1"}, {"display 1"}},
        {"kde: the right of two same-size monitors", {kde(5, 1280, 720)}, twins, {"shared-1"}, {"the shared screen"}},
        {"kde: a scaled monitor, alone", {kde(5, 2560, 1440)}, one, {"1"}, {"display 1"}},
        {"kde: a scaled monitor beside another", {kde(5, 3840, 2160)}, two, {"shared-1"}, {"the shared screen"}},
        {"kde: a virtual output of a display's size", {kde(5, 1920, 1080, 4)}, two, {"shared-1"},
         {"the desktop's virtual screen"}},
        {"kde: the whole workspace", {kde(5, 2560, 720)}, twins, {"shared-1"}, {"the whole workspace"}},
        {"wlroots: the right of two same-size monitors", {wlr(3, 1280, 720)}, twins, {"shared-1"},
         {"the shared screen"}},
        {"wlroots: the right of two of other sizes", {wlr(3, 1280, 1024)}, two, {"2"}, {"display 2"}},
        {"wlroots: a rotated output's buffer, alone", {wlr(3, 720, 1280)}, one, {"1"}, {"display 1"}},
        {"one stream beside one display", {gnome(3, 0, 0, 1366, 768)}, {two[0]}, {"1"}, {"display 1"}},
        {"the same display twice", {gnome(1, 0, 0, 1920, 1080), gnome(2, 0, 0, 1920, 1080)}, two, {"1", "shared-2"},
         {"display 1", "the shared screen"}},
    };
    for (const Case& c : cases) {
        auto got = portal::match_displays(c.streams, c.monitors, c.origin_is_place);
        std::vector<std::string> ids, labels;
        for (size_t i = 0; i < got.size(); i++) {
            ids.push_back(got[i].id);
            labels.push_back(got[i].label);
            // Results stay in the order of the streams: entry i must carry the node of stream i,
            // or a display's name would be attached to another one's pictures.
            EXPECT_EQ(got[i].node_id, c.streams[i].node_id) << c.name;
            EXPECT_EQ(got[i].named, !got[i].id.starts_with("shared-")) << c.name;
            if (!got[i].named) {
                // Its own place: at (0,0), the size the desktop gave.
                EXPECT_EQ(got[i].place.x, 0) << c.name;
                EXPECT_EQ(int32_t(got[i].place.width), c.streams[i].size->first) << c.name;
            }
        }
        // Also catches a missing or surplus result, which the loop over got would not notice by
        // itself.
        EXPECT_EQ(ids, c.ids) << c.name;
        EXPECT_EQ(labels, c.labels) << c.name;
    }
}

// An asked id that is among the shared displays wins. With nothing asked, the primary display is
// taken wherever it stands in the list, and the first one if none is primary.
TEST(SharedDisplay, ATakeStartsOnTheAskedDisplayElseThePrimaryOneLikeTheX11Path) {
    auto shared = [](std::string id, bool named, bool primary) {
        portal::Share::Display d;
        d.id = id;
        d.named = named;
        d.place.id = id;
        d.place.primary = primary;
        return d;
    };
    struct Case {
        std::string name;
        std::vector<portal::Share::Display> displays;
        std::optional<std::string> asked;
        std::string starts;
    };
    // The third case is easy to misread: "7" is asked for but not shared, and the start is "1",
    // the first in the list, although "2" is the primary. The primary counts only when no id was
    // asked for.
    const std::vector<Case> cases = {
        {"the primary, listed second", {shared("1", true, false), shared("2", true, true)}, std::nullopt, "2"},
        {"asked for the other", {shared("1", true, false), shared("2", true, true)}, "1", "1"},
        {"asked for one not shared", {shared("1", true, false), shared("2", true, true)}, "7", "1"},
        {"no primary among them", {shared("shared-1", false, false), shared("2", true, false)}, std::nullopt,
         "shared-1"},
    };
    for (const Case& c : cases) {
        const portal::Share::Display* d = portal::starting_display(c.displays, c.asked);
        ASSERT_TRUE(d) << c.name;
        EXPECT_EQ(d->id, c.starts) << c.name;
    }
    // With no displays there is nothing to start on and the answer is a null pointer, so a caller
    // has to test it before use.
    EXPECT_EQ(portal::starting_display({}, std::nullopt), nullptr);
}

namespace {

constexpr uint32_t kStillX = 0x10E0E0;  // what the X server shows: no colour of the source

// Reads four bytes per pixel, stored blue, green, red, and returns them as red, green, blue. Going
// through f.row() leaves the row stride to the frame; x and y must lie inside it.
vd_test::Rgb pixel(const capture::VideoFrame& f, uint32_t x, uint32_t y) {
    const uint8_t* p = f.row(y) + size_t(x) * 4;
    return {p[2], p[1], p[0]};
}


// Puts two possible picture sources side by side: an X window in one still colour over the whole
// monitor, and a PipeWire video source that the desktop backend offers as that monitor's stream. A
// frame's colours then show which path it came by. GoogleTest builds a fresh fixture for each
// test, so tokens and servers do not carry over.
class WaylandGrant : public ::testing::Test {
protected:
    // The order matters: the monitor is needed for the window's geometry, and the rig must run
    // before the source can start on it. A fatal failure here keeps the test body from running, so
    // the tests may use source unchecked.
    void SetUp() override {
        VD_REQUIRE_DISPLAY();
        auto mons = x11::monitors();
        ASSERT_TRUE(mons && !mons->empty());
        monitor = mons->front();
        ASSERT_TRUE(screen.ok());
        screen.open({monitor.x, monitor.y, int(monitor.width), int(monitor.height), kStillX});
        screen.sync();
        ASSERT_TRUE(rig.ok()) << rig.failure();
        auto s = vd_test::VideoSource::start(rig, {});
        ASSERT_TRUE(s) << fmt::format("{:#}", s.error()) << rig.logs();
        source = std::move(*s);
    }

    // Offers the source's node under the monitor's own position and size, which is what lets the
    // grant name the stream as that X display. Call it after SetUp(), since it reads source and
    // monitor. The environment comes from the rig so that the portal frontend meets the same
    // private PipeWire as the source.
    DesktopPortal::Options shares_the_monitor() const {
        DesktopPortal::Options o;
        o.streams = {{.node_id = source->node_id(),
                      .position = std::pair{monitor.x, monitor.y},
                      .size = std::pair{int32_t(monitor.width), int32_t(monitor.height)}}};
        o.frontend_env = rig.env();
        return o;
    }

    // The token lives in the fixture's own directory, so two grants within one test share it.
    portal::GrantOptions options() const { return {.token_file = tmp / "screen-share-token"}; }

    vd_test::TempDir tmp;
    // Set while the fixture is built, before any grant runs, so that the session counts as Wayland
    // and the portal path is taken.
    vd_test::ScopedEnv wayland{"XDG_SESSION_TYPE", "wayland"};
    x11::Monitor monitor;
    vd_test::XScreen screen;
    vd_test::PipeWireRig rig;
    // Declared after rig and therefore destroyed before it: the source goes while the PipeWire it
    // plays into still exists.
    std::unique_ptr<vd_test::VideoSource> source;
};

}  // namespace

TEST_F(WaylandGrant, TheSharedMonitorsPicturesComeFromTheDesktopNotTheXServer) {
    DesktopPortal desktop(shares_the_monitor());
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    auto g = portal::grant_display(std::nullopt, {}, options());
    ASSERT_TRUE(g) << fmt::format("{:#}", g.error()) << desktop.logs();
    EXPECT_TRUE(g->share);
    EXPECT_EQ(g->display_id, monitor.id);
    // The stream's own pixels, not the display's size.
    EXPECT_EQ(g->width, source->spec().width);
    EXPECT_EQ(g->height, source->spec().height);
    // The point size follows the monitor while width and height follow the stream, so the two may
    // differ, as on a scaled display.
    EXPECT_EQ(g->point_width, monitor.width);
    // Readable and writable by the owner alone; the token stands for a consent the user has
    // already given.
    EXPECT_EQ(vd_test::file_mode(tmp / "screen-share-token"), 0600u);

    std::mutex mu;
    std::condition_variable cv;
    std::optional<capture::VideoFrame> last;
    // Added before start_capture() so that the first picture already has a receiver. The callback
    // holds references to mu, cv and last, so capture has to stop before they go out of scope.
    ASSERT_TRUE(g->stream->add_screen_output([&](const capture::VideoFrame& f) {
        std::lock_guard lock(mu);
        last = f;
        cv.notify_all();
    }));
    ASSERT_TRUE(g->stream->start_capture());
    std::unique_lock lock(mu);
    // The predicate covers a picture that came before the wait began, as well as spurious wakeups.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return last.has_value(); })) << rig.logs() << desktop.logs();
    // Copied under the lock, which is then released: the callback needs the same mutex for later
    // pictures, and must not be held up while this one is examined or the stream is stopped.
    capture::VideoFrame f = *last;
    lock.unlock();
    ASSERT_EQ(f.width, source->spec().width);
    // A point of each block of the source, where it lands on the monitor.
    const auto& spec = source->spec();
    // Multiplying before dividing keeps the integer scaling exact enough: with a source 640 wide
    // the samples are at x 160 and 480, and as the widths are equal they map to themselves.
    for (auto [sx, sy] : {std::pair{spec.width / 4, spec.height / 8}, std::pair{spec.width * 3 / 4, spec.height / 2}}) {
        vd_test::Rgb want = source->colour_at(sx, sy);
        vd_test::Rgb got = pixel(f, sx * f.width / spec.width, sy * f.height / spec.height);
        // The tolerance of 24 leaves room for small colour shifts on the way through the stream.
        EXPECT_TRUE(near(got, want, 24)) << "at " << sx << "," << sy << ": " << int(got.r) << "," << int(got.g) << ","
                                         << int(got.b);
    }
    EXPECT_TRUE(g->stream->stop_capture());

    // The next grant sends the kept token, and the desktop gets back what it
    // kept for it instead of asking again.
    g = std::unexpected(Error("dropped"));
    auto again = portal::grant_display(std::nullopt, {}, options());
    ASSERT_TRUE(again) << fmt::format("{:#}", again.error()) << desktop.logs();
    auto asked = desktop.calls_of("SelectSources");
    ASSERT_EQ(asked.size(), 2u);
    // No token file existed at the first grant, so the first request had nothing to restore.
    EXPECT_FALSE(asked[0]["options"].contains("restore_data"));
    // The program keeps only a token. The portal frontend exchanges it for the data the backend
    // stored, and that data is what the backend sees in the second call.
    EXPECT_EQ(asked[1]["options"]["restore_data"], nlohmann::json::parse(R"(["vdtest", 1, "monitors"])"))
        << desktop.logs();
}

// A start that fails on our own side of the share, here the PipeWire
// stream that cannot be linked to the node the desktop names, keeps the
// choice the desktop made: only a refusal from the desktop or its user
// costs the kept token.
TEST_F(WaylandGrant, AFailureOfOurOwnKeepsTheSharesToken) {
    const std::filesystem::path file = tmp / "screen-share-token";
    const std::string kept = "0b1c2d3e-aaaa-4bbb-8ccc-123456789abc";
    // Plants a token as if an earlier grant had left it, so the test can tell a replaced token
    // from a removed or untouched one.
    ASSERT_TRUE(screencast::save_restore_token(file, kept));
    DesktopPortal::Options o = shares_the_monitor();
    // The desktop agrees to the share but names a node the private PipeWire does not have, so the
    // failure comes after the consent.
    o.streams[0].node_id = 999999;
    DesktopPortal desktop(o);
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    auto g = portal::grant_display(std::nullopt, {}, options());
    ASSERT_FALSE(g);
    EXPECT_NE(fmt::format("{:#}", g.error()).find("PipeWire has no node 999999"), std::string::npos)
        << fmt::format("{:#}", g.error());
    // The desktop's token for this grant, in place of the one it spent.
    auto left = screencast::load_restore_token(file);
    // The result has two layers: an error if loading failed, and an empty optional if there was no
    // token. Both must be ruled out before **left is read.
    ASSERT_TRUE(left) << fmt::format("{:#}", left.error());
    ASSERT_TRUE(left->has_value()) << "the kept token was removed" << desktop.logs();
    EXPECT_NE(**left, kept);
}

// The error text is built from three parts: an opening that says who ended the share, the cause,
// and closing advice that fits. Only the first and last are compared, as the cause differs by
// desktop.
TEST_F(WaylandGrant, ACancelledDialogAndAFailedBackendAreToldApartInWordsTrueForEach) {
    struct Case {
        std::string desktop, answer, opening;
        std::string_view help;
    };
    const std::vector<Case> cases = {
        {"gnome", "cancel", "Screen sharing was cancelled in the desktop's dialog", portal::kShareHelp},
        {"kde", "refuse", "The desktop could not share the screen", portal::kPortalFailedHelp},
        // wlroots has no dialog: its failure promises none.
        {"wlroots", "fail", "The desktop could not share the screen", portal::kPortalFailedHelp},
    };
    for (const Case& c : cases) {
        DesktopPortal::Options o = shares_the_monitor();
        o.desktop = c.desktop;
        o.answer = c.answer;
        o.streams[0].place = std::array{monitor.x, monitor.y, int32_t(monitor.width), int32_t(monitor.height)};
        // A new desktop for each case, gone at the end of the pass, so that one answer cannot leak
        // into the next.
        DesktopPortal desktop(o);
        ASSERT_TRUE(desktop.ok()) << desktop.failure();
        auto g = portal::grant_display(std::nullopt, {}, options());
        ASSERT_FALSE(g) << c.desktop;
        const std::string text = fmt::format("{:#}", g.error());
        EXPECT_TRUE(text.starts_with(c.opening)) << text;
        EXPECT_TRUE(text.ends_with(std::string(c.help))) << text;
        // Holds in both directions: a cancelled share must mention the dialog, and the two
        // failures must not, since they may have happened without one.
        EXPECT_EQ(text.find("dialog") != std::string::npos, c.answer == "cancel") << text;
    }
}

// The desktop starts properly but offers no ScreenCast interface, which is a different case from a
// refusal. The error's kind lets a caller recognise it without reading the text, and here the help
// comes first in the message rather than last.
TEST_F(WaylandGrant, WithoutAScreenCastPortalTheGrantSaysSo) {
    DesktopPortal desktop({.screencast = false});
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    auto g = portal::grant_display(std::nullopt, {}, options());
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().kind(), screencast::kNoPortal);
    EXPECT_TRUE(fmt::format("{:#}", g.error()).starts_with(std::string(portal::kNoPortalHelp)))
        << fmt::format("{:#}", g.error());
}
