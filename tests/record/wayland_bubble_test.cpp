// An editable take of a screen the desktop shares through its portal (the
// real frontend, a desktop backend of the tests' own, a private PipeWire):
// the portal cannot leave the bubble's own window out of the picture, so the
// writer does not compose the bubble into it a second time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "native/writer/probe.hpp"
#include "record/record.hpp"
#include "recordings/bundle.hpp"
#include "testing/desktop_portal.hpp"
#include "testing/pipewire_rig.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "xtest/test_monitors.hpp"

using namespace virodada;
using namespace virodada::record;
using namespace std::chrono_literals;

namespace {
constexpr int kWidth = 320, kHeight = 180;
}

TEST(WaylandBubble, AnEditableTakeOfASharedScreenShowsTheBubbleOnce) {
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) GTEST_SKIP() << "run under scripts/test";
    vd_test::TempDir tmp;
    // The monitor, the video source and the portal stream share one size and the origin 0,0, so a
    // pixel position means the same place in each.
    vd_test::TestMonitors monitor({{"vd-wayland-bubble", fmt::format("{}/85x{}/48+0+0", kWidth, kHeight)}});
    ASSERT_TRUE(monitor.ok());
    vd_test::PipeWireRig rig;
    ASSERT_TRUE(rig.ok()) << rig.failure();
    auto source = vd_test::VideoSource::start(rig, {.width = kWidth, .height = kHeight});
    ASSERT_TRUE(source) << fmt::format("{:#}", source.error()) << rig.logs();
    vd_test::DesktopPortal::Options o;
    // The stream names the source's node, so the source has to be running before the portal is set
    // up.
    o.streams = {{.node_id = (*source)->node_id(), .position = std::pair{0, 0}, .size = std::pair{kWidth, kHeight}}};
    o.frontend_env = rig.env();
    vd_test::DesktopPortal desktop(o);
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    vd_test::ScopedEnv wayland("XDG_SESSION_TYPE", "wayland");

    auto grant = portal::grant_display(std::nullopt, {}, {.token_file = tmp / "token"});
    ASSERT_TRUE(grant) << fmt::format("{:#}", grant.error()) << desktop.logs();
    fs::path bundle = tmp / "Persona take";
    fs::create_directories(bundle);
    // The folder must exist by now: initialize fails with "not found" on a missing one.
    ASSERT_TRUE(recordings::initialize(bundle, "video.mp4"));
    const fs::path video = bundle / "video.mp4";
    Audio audio;
    audio.mic = audio.system_audio = false;
    audio.effects.loudness = false;
    audio.editable = true;
    persona::capture::BubbleSlot slot;
    audio.bubble = slot;
    auto rec = Recording::start_with_stream(std::move(*grant), video, audio,
                                            frame::Framing{frame::Frame::Native, frame::CaptureResolution::Auto, {}},
                                            {}, std::nullopt);
    ASSERT_TRUE(rec) << fmt::format("{:#}", rec.error());

    // A blue bubble where the source shows its top-left block.
    const int px = kWidth / 4, py = kHeight / 8;
    // 16 x 16 pixels of four bytes each, opaque blue.
    auto image = std::make_shared<persona::capture::Image>();
    image->width = image->height = 16;
    for (int i = 0; i < 16 * 16; ++i) image->pixels.insert(image->pixels.end(), {0, 0, 255, 255});
    std::atomic<bool> done{false};
    std::thread window([&] {
        while (!done) {
            // With px = 80 and py = 22 the corner is 60,2, so a bubble 40 wide has the tested
            // pixel at its middle, away from its edge.
            slot.set(persona::capture::Bubble{px - 20.0, py - 20.0, 40, image, std::chrono::steady_clock::now()});
            std::this_thread::sleep_for(50ms);
        }
    });
    // Counted from the frames already captured, so 15 more arrive while the bubble is being
    // offered.
    const uint64_t until = rec->screen()->frames_captured() + 15;
    // EXPECT, not ASSERT: returning here would destroy a thread not yet joined, which ends the
    // whole test program.
    EXPECT_TRUE(vd_test::wait_until([&] { return rec->screen()->frames_captured() >= until; }));
    done = true;
    window.join();
    auto stats = Recording::stop(std::move(*rec));
    ASSERT_TRUE(stats) << fmt::format("{:#}", stats.error());

    auto composite = vd_test::decode_video(video, 0, 1000);
    ASSERT_FALSE(composite.empty());
    // The last frame, as the earliest ones may precede the first bubble.
    const uint8_t* c = composite.back().at(px, py);
    const vd_test::Rgb want = (*source)->colour_at(px, py);
    // The margin of 40 allows for lossy encoding; a composed bubble would pull the pixel towards
    // 0, 0, 255.
    EXPECT_NEAR(c[0], want.r, 40);
    EXPECT_NEAR(c[1], want.g, 40);
    EXPECT_NEAR(c[2], want.b, 40) << "the bubble was composed into a picture that shows its window already";
}
