// The frame's camera bubble over a fake desktop with the test camera: the
// first place while the take gets ready, who gets the placement, and a
// drag written to the settings.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/view_harness/harness.hpp"
#include "config/config.hpp"
#include "testing/desktop.hpp"
#include "testing/temp_dir.hpp"

namespace virodada::app {
namespace {

using namespace std::chrono_literals;
using vd_test::views::Views;

constexpr std::string_view kBubble = "Virodada camera";

config::Config settings(std::optional<float> x, std::optional<float> y, bool persona) {
    auto c = vd_test::FakeApp::base_config();
    c.frame = frame::Frame::Native;  // the capture area is the whole display
    c.bubble = true;
    c.camera_id = "test:camera";
    c.bubble_x = x;
    c.bubble_y = y;
    c.features.persona = persona;
    return c;
}

struct Take {
    explicit Take(config::Config c, size_t display = 1) : v(std::move(c)) {
        v.app->selected_display = display;
        v.app->phase = phase::preparing;
        v.app->camera_feed = services::CameraFeed::start("test:camera", v.app->config.camera_effects,
                                                         bubble::avatar::PresentationMode::Camera);
        v.app->camera_ready = session::CameraReady::make();
        v.app->bubble_slot = persona::capture::BubbleSlot{};
    }
    // The camera's threads are joined in the background; the test waits
    // for that before the process may end.
    ~Take() {
        v.app->camera_feed.reset();
        EXPECT_TRUE(vd_test::wait_until([] { return services::CleanupTasks{}.is_drained(); }, 20s))
            << "the camera threads did not end; still running:" << camera_threads();
    }
    // The camera's threads that run, each with the processor time it has
    // had: a thread that had little was starved by a busy machine, one
    // that had much was still at work.
    static std::string camera_threads() {
        std::string said;
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
            std::string name = vd_test::read_file(task.path() / "comm");
            if (!name.empty() && name.back() == '\n') name.pop_back();
            if (!name.starts_with("vd-camera")) continue;
            // utime and stime, the 14th and 15th fields, after the name in parentheses.
            const std::string stat = vd_test::read_file(task.path() / "stat");
            std::istringstream fields(stat.substr(stat.rfind(')') + 2));
            std::string field;
            long ticks = 0;
            for (int i = 3; i <= 15 && fields >> field; ++i) {
                if (i >= 14) ticks += std::stol(field);
            }
            said += fmt::format(" {} ({:.2f} s of processor time)", name, double(ticks) / double(::sysconf(_SC_CLK_TCK)));
        }
        return said.empty() ? " none of the camera's" : said;
    }
    void frame() {
        v.root->frame([&] { v.app->show_camera_bubble(*v.root->context()); });
    }
    auto& window() { return v.viewports->window(kBubble); }

    vd_test::ScopedEnv camera{"VIRODADA_TEST_CAMERA", "1"};
    Views v;
};

TEST(BubbleFrame, FirstPlaceIsTheSavedOneWhenTheBubbleFitsInTheCaptureArea) {
    struct Case {
        const char* what;
        std::optional<float> x, y;
        overlay::Vec2 want;
    };
    // Display 64: 1280 × 1024 at x 1920.
    const overlay::Vec2 corner{1920 + 1280 - 216 - 28, 1024 - 216 - 28};
    const Case cases[] = {
        {"saved inside", 2000, 100, {2000, 100}},
        {"saved on the primary display", 100, 100, corner},
        {"saved half off the display", 1920 + 1200, 100, corner},
        {"nothing saved", std::nullopt, std::nullopt, corner},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Take t(settings(c.x, c.y, false));
        t.frame();
        ASSERT_TRUE(t.window().prepared_at);
        EXPECT_EQ(*t.window().prepared_at, c.want);
        EXPECT_EQ(t.window().size, (overlay::Vec2{216, 216}));
        // Placed once; later frames leave the window where it is.
        t.window().position = c.want;
        t.frame();
        EXPECT_EQ(t.window().placements, 1);
    }
}

TEST(BubbleFrame, ThePlacementGoesToTheTakeOnlyWithPersonaOrARemoteMachine) {
    for (bool persona : {false, true}) {
        SCOPED_TRACE(persona ? "persona on" : "persona off");
        Take t(settings(2000, 100, persona));
        t.v.app->phase = phase::recording;
        t.frame();
        t.window().position = overlay::Vec2{2000, 100};
        // Frames until the camera's first picture has been shown.
        ASSERT_TRUE(vd_test::wait_until([&] {
            t.frame();
            return t.v.app->camera_feed->feed().shown_image != nullptr;
        }, 30s)) << "no picture from the test camera";
        t.frame();
        auto placed = t.v.app->bubble_slot->get();
        if (!persona) {
            EXPECT_FALSE(placed);
            continue;
        }
        ASSERT_TRUE(placed);
        EXPECT_EQ(placed->x, 2000);
        EXPECT_EQ(placed->y, 100);
        EXPECT_EQ(placed->size, 216);
        ASSERT_TRUE(placed->image);
        EXPECT_GT(placed->image->width, 0u);
        EXPECT_EQ(placed->image->pixels.size(), size_t(placed->image->width) * placed->image->height * 4);
    }
}

TEST(BubbleFrame, ADragIsSavedAndTheSlotFollowsIt) {
    Take t(settings(2000, 100, true));
    t.frame();
    t.v.app->phase = phase::recording;
    t.window().position = overlay::Vec2{2000, 100};
    t.frame();

    t.window().dragging = true;
    t.window().position = overlay::Vec2{2100, 180};
    t.frame();
    t.window().dragging = false;
    t.frame();
    auto on_disk = config::Config::load_at(t.v.dir / "config.toml");
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->bubble_x, 2100.0f);
    EXPECT_EQ(on_disk->bubble_y, 180.0f);
    ASSERT_TRUE(vd_test::wait_until([&] {
        t.frame();
        auto b = t.v.app->bubble_slot->get();
        return b && b->x == 2100 && b->y == 180;
    }, 30s)) << "the slot did not follow the drag";

    // The window at rest: nothing more is written.
    const auto written = std::filesystem::last_write_time(t.v.dir / "config.toml");
    t.frame();
    t.frame();
    EXPECT_EQ(std::filesystem::last_write_time(t.v.dir / "config.toml"), written);

    // The feed gone, the take composites no bubble.
    t.v.app->camera_feed.reset();
    t.frame();
    EXPECT_FALSE(t.v.app->bubble_slot->get());
}

}  // namespace
}  // namespace virodada::app
