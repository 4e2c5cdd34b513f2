// The grant of a Wayland session: which capture a session gets, which X
// display a shared stream is, and the grant through the real portal
// frontend, a desktop backend of the tests' own and a private PipeWire with
// a moving source, beside an X server that shows a still picture of another
// colour.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "portal/portal.hpp"
#include "testing/desktop_portal.hpp"
#include "testing/pipewire_rig.hpp"
#include "testing/wait.hpp"
#include "xtest/x_windows.hpp"

using namespace virodada;
using namespace std::chrono_literals;
using vd_test::DesktopPortal;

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

TEST(SharedDisplay, EachStreamIsTheDisplayAtItsPlaceAndSize) {
    auto monitor = [](std::string id, int x, int y, uint32_t w, uint32_t h) {
        x11::Monitor m;
        m.id = std::move(id);
        m.x = x;
        m.y = y;
        m.width = w;
        m.height = h;
        return m;
    };
    const std::vector<x11::Monitor> two = {monitor("1", 0, 0, 1920, 1080), monitor("2", 1920, 0, 1280, 1024)};
    const std::vector<x11::Monitor> twins = {monitor("1", 0, 0, 1280, 1024), monitor("2", 1280, 0, 1280, 1024)};
    using S = screencast::SharedStream;
    auto at = [](uint32_t node, int x, int y, int w, int h) {
        return S{node, std::pair{x, y}, std::pair{w, h}};
    };
    struct Case {
        std::string name;
        std::vector<S> streams;
        std::vector<x11::Monitor> monitors;
        std::vector<std::pair<std::string, uint32_t>> shared;  // display id, node
    };
    const std::vector<Case> cases = {
        {"the second monitor", {at(7, 1920, 0, 1280, 1024)}, two, {{"2", 7}}},
        {"both, in the desktop's order", {at(8, 1920, 0, 1280, 1024), at(7, 0, 0, 1920, 1080)}, two,
         {{"2", 8}, {"1", 7}}},
        {"no position, a size only one has", {S{5, std::nullopt, std::pair{1920, 1080}}}, two, {{"1", 5}}},
        {"no position, a size two have", {S{5, std::nullopt, std::pair{1280, 1024}}}, twins, {}},
        {"a place no display has", {at(9, 100, 100, 640, 480)}, two, {}},
        {"one stream beside one display", {at(3, 0, 0, 1366, 768)}, {two[0]}, {{"1", 3}}},
        {"the same display twice", {at(1, 0, 0, 1920, 1080), at(2, 0, 0, 1920, 1080)}, two, {{"1", 1}}},
    };
    for (const Case& c : cases) {
        auto got = portal::match_displays(c.streams, c.monitors);
        std::vector<std::pair<std::string, uint32_t>> shared;
        for (const auto& d : got) shared.emplace_back(d.id, d.node_id);
        EXPECT_EQ(shared, c.shared) << c.name;
    }
}

namespace {

constexpr uint32_t kStillX = 0x10E0E0;  // what the X server shows: no colour of the source

vd_test::Rgb pixel(const capture::VideoFrame& f, uint32_t x, uint32_t y) {
    const uint8_t* p = f.row(y) + size_t(x) * 4;
    return {p[2], p[1], p[0]};
}


class WaylandGrant : public ::testing::Test {
protected:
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

    DesktopPortal::Options shares_the_monitor() const {
        DesktopPortal::Options o;
        o.streams = {{.node_id = source->node_id(),
                      .position = std::pair{monitor.x, monitor.y},
                      .size = std::pair{int32_t(monitor.width), int32_t(monitor.height)}}};
        o.frontend_env = rig.env();
        return o;
    }

    portal::GrantOptions options() const { return {.token_file = tmp / "screen-share-token"}; }

    vd_test::TempDir tmp;
    vd_test::ScopedEnv wayland{"XDG_SESSION_TYPE", "wayland"};
    x11::Monitor monitor;
    vd_test::XScreen screen;
    vd_test::PipeWireRig rig;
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
    EXPECT_EQ(g->width, monitor.width);
    EXPECT_EQ(vd_test::file_mode(tmp / "screen-share-token"), 0600u);

    std::mutex mu;
    std::condition_variable cv;
    std::optional<capture::VideoFrame> last;
    ASSERT_TRUE(g->stream->add_screen_output([&](const capture::VideoFrame& f) {
        std::lock_guard lock(mu);
        last = f;
        cv.notify_all();
    }));
    ASSERT_TRUE(g->stream->start_capture());
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return last.has_value(); })) << rig.logs() << desktop.logs();
    capture::VideoFrame f = *last;
    lock.unlock();
    ASSERT_EQ(f.width, monitor.width);
    // A point of each block of the source, where it lands on the monitor.
    const auto& spec = source->spec();
    for (auto [sx, sy] : {std::pair{spec.width / 4, spec.height / 8}, std::pair{spec.width * 3 / 4, spec.height / 2}}) {
        vd_test::Rgb want = source->colour_at(sx, sy);
        vd_test::Rgb got = pixel(f, sx * f.width / spec.width, sy * f.height / spec.height);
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
    EXPECT_FALSE(asked[0]["options"].contains("restore_data"));
    EXPECT_EQ(asked[1]["options"]["restore_data"], nlohmann::json::parse(R"(["vdtest", 1, "monitors"])"))
        << desktop.logs();
}

TEST_F(WaylandGrant, ARefusedOrCancelledDialogIsTheDeniedPathInWordsTrueHere) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"refuse", "The desktop did not share the screen"},
        {"cancel", "Screen sharing was cancelled in the desktop's dialog"},
    };
    DesktopPortal::Options o = shares_the_monitor();
    DesktopPortal desktop(o);
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    for (const auto& [answer, opening] : cases) {
        desktop.set_answer(answer);
        auto g = portal::grant_display(std::nullopt, {}, options());
        ASSERT_FALSE(g) << answer;
        const std::string text = fmt::format("{:#}", g.error());
        EXPECT_TRUE(text.starts_with(opening)) << text;
        EXPECT_TRUE(text.ends_with(std::string(portal::kShareHelp))) << text;
    }
}

TEST_F(WaylandGrant, WithoutAScreenCastPortalTheGrantSaysSo) {
    DesktopPortal desktop({.screencast = false});
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    auto g = portal::grant_display(std::nullopt, {}, options());
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().kind(), screencast::kNoPortal);
    EXPECT_TRUE(fmt::format("{:#}", g.error()).starts_with(std::string(portal::kNoPortalHelp)))
        << fmt::format("{:#}", g.error());
}
