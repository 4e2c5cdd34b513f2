// The frame's camera aiming over the application object with a clock the
// test moves, a feed whose cells the test fills as the camera would, cameras
// that answer pan/tilt/zoom requests as told and a tracking switch that
// remembers what it was asked. Each frame waits until the workers have
// answered, so every result is folded in at the instant its job was sent.
#include <gtest/gtest.h>

#include <mutex>

#include "app/app.hpp"
#include "bubble/processor/processor.hpp"
#include "testing/app_fakes.hpp"
#include "testing/fake_ptz.hpp"
#include "testing/wait.hpp"

using namespace virodada;
using namespace std::chrono_literals;
using Call = vd_test::FakePtzDevices::Call;

namespace {

// Compared word for word with the application's status, so it has to change together with the text
// shown there.
constexpr std::string_view kNotice = "Couldn't aim the camera. Framing the picture instead.";
constexpr uint32_t kTrackerPlace = 0x01400000;

// The two cameras differ in their id pair: kTracker carries aim::kTrackingWebcam and is handled
// through the tracking switch, while this one is steered by pan and tilt requests.
const cameras::Camera kPtzCam{"v4l2:ptz", "PTZ Pro", std::pair<uint16_t, uint16_t>{0x046D, 0x0853}, 0x01500000};
const cameras::Camera kTracker{"v4l2:tracker", "Tracker", aim::kTrackingWebcam, kTrackerPlace};
// Pan may go 100000 either way and tilt 50000, starting from 0, 0. The zoom runs from 100 to 400,
// so a wish for 900 ends up as 400.
const aim::Caps kCaps{aim::PanTiltRange{-100000, 100000, -50000, 50000}, aim::PanTilt{0, 0},
                      aim::Zoom{100, 400, 100, 150}, false};

// Finds nothing in any picture, so the only subject position is the one the test writes into the
// feed's cells.
struct Blind final : bubble::vision::Sampler {
    bubble::vision::Sample sample(const bubble::frame::RgbImage&, const diag::Diag&) override { return {}; }
};

// Shared by the test and the worker that calls the switch, so `calls` and `ok` are touched only
// with `mu` held. `ok` is the answer the switch gives.
struct Switch {
    std::mutex mu;
    std::vector<std::pair<bool, uint32_t>> calls;
    bool ok = true;
};

// Aiming needs the bubble, a chosen camera and auto framing. Turning auto_frame off later is
// enough to bring the steering back to 0.
config::Config aiming_config() {
    auto c = vd_test::FakeApp::base_config();
    c.bubble = true;
    c.camera_id = kPtzCam.id;
    c.camera_effects.auto_frame = true;
    return c;
}

// Holds the application with its pan/tilt control, tracking switch and camera feed, all using one
// set of cleanup tasks so the destructor can wait for every worker together. Tests change `live`,
// `centre` and the devices' answer, then call settle() or run().
struct Aiming {
    vd_test::FakeApp f{aiming_config()};
    std::shared_ptr<vd_test::FakePtzDevices> devices = std::make_shared<vd_test::FakePtzDevices>();
    bubble::cleanup::CleanupTasks tasks = bubble::cleanup::CleanupTasks::isolated();
    std::shared_ptr<Switch> sw = std::make_shared<Switch>();
    // Stamped on the cells, the last frame and the subject's centre alike, so that all three
    // belong to the same run of the camera.
    bubble::frame::Generation generation = 1;
    bool live = true;  // the camera delivers frames
    // In fractions of the picture, with y growing downwards: 0.9 across is right of the centre and
    // 0.1 down is above it. When empty, frame() writes no centre.
    std::optional<bubble::frame::Point> centre = bubble::frame::Point{0.5f, 0.5f};

    Aiming() {
        app().cameras = {kPtzCam, kTracker};
        app().ptz = app::services::Ptz(aim::PtzControl(devices, aim::spawn_thread(), tasks));
        // The lambda holds its own share of the Switch, so the record lives as long as a worker
        // may still call it.
        app().aim = app::services::Aim(
            [sw = sw](bool on, uint32_t place) {
                std::lock_guard lock(sw->mu);
                sw->calls.emplace_back(on, place);
                return sw->ok;
            },
            tasks);
        devices->answer(kCaps);
        open_feed(kPtzCam);
    }
    // The workers' owners are shut down before the wait, because the tasks drain only once the
    // workers have ended.
    ~Aiming() {
        devices->hold(false);
        app().aim.shutdown();
        app().ptz.reset();
        app().camera_feed.reset();
        EXPECT_TRUE(vd_test::wait_until([&] { return tasks.is_drained(); })) << "every worker ended";
    }

    app::VirodadaApp& app() { return *f.app; }
    // A feed whose camera is never opened; the test plays its frames.
    void open_feed(const cameras::Camera& camera) {
        bubble::feed::FeedDeps deps;
        // Opening always fails, so no real frame ever competes with those frame() writes.
        deps.open = [](const std::string&) -> Result<std::unique_ptr<v4l2::CaptureDevice>> {
            return fail("no camera here");
        };
        deps.make = [](diag::Diag diag) {
            return std::make_unique<bubble::processor::Processor>(
                effects::CameraEffects{false, false, false, false}, std::move(diag),
                std::make_shared<const std::atomic<bool>>(false), std::make_unique<Blind>());
        };
        deps.env.log = [](const std::string&) {};
        deps.cleanup = tasks;
        // The old feed is gone before the new one starts, so the two never run side by side.
        app().camera_feed.reset();
        app().camera_feed = app::services::CameraFeed::over(
            bubble::feed::CameraFeed::start(camera, app().config.camera_effects, {}, false, std::move(deps)));
    }
    // The tests see 0 when the camera is not steered and the feed may crop by itself, 1 when the
    // camera uses its built-in tracking, and 2 when pan and tilt requests follow the subject.
    uint8_t steering() { return app().camera_feed->feed().cells()->steering_mode.load(); }
    std::vector<std::pair<bool, uint32_t>> switched() {
        std::lock_guard lock(sw->mu);
        return sw->calls;
    }

    // The cells are filled before aim_camera() runs and carry the same instant, so the aiming sees
    // a fresh picture. With `live` false the last frame is left as it was, though a centre is
    // still written.
    void frame() {
        const auto now = f.clock->now();
        if (app().camera_feed) {
            auto cells = app().camera_feed->feed().cells();
            cells->generation = generation;
            if (live) cells->control.with([&](auto& st) { st.last_frame = std::pair{now, generation}; });
            if (centre) cells->subject_centre_slot.set({now, generation, *centre});
        }
        app().aim_camera(now);
    }
    // Frames at this instant until neither worker has a request out.
    void settle() {
        // Answers are taken in by a frame, so waiting alone would not do: each try runs one and
        // then checks both workers. The clock stands still meanwhile.
        ASSERT_TRUE(vd_test::wait_until([&] {
            frame();
            return !app().ptz.control.gate.pending() && !app().aim.control().busy();
        }));
    }
    // Settled frames every 100 ms for `d`; `seen` hears of each new device call.
    template <class F>
    void run(std::chrono::milliseconds d, F seen) {
        // `seen` runs at most once per 100 ms step, however many calls that step added, and after
        // settling, so the clock still shows the instant of the calls.
        for (auto t = 0ms; t < d; t += 100ms) {
            f.clock->advance(100ms);
            size_t before = devices->calls().size();
            settle();
            if (devices->calls().size() > before) seen();
        }
    }
    void run(std::chrono::milliseconds d) {
        run(d, [] {});
    }
};

}  // namespace

TEST(CameraAiming, ChoosesTheProbeTheTakeOverTheStepsAndTheWantedZoomInTurn) {
    Aiming a;
    a.centre = bubble::frame::Point{0.9f, 0.5f};  // on the camera's right
    a.settle();
    // All three calls happen at one instant. The confirm repeats the position the probe reported,
    // 0, 0, and the first step starts from there.
    EXPECT_EQ(a.devices->calls(), (std::vector<Call>{{"probe", "v4l2:ptz"},
                                                     {"confirm", "v4l2:ptz", 0, 0},
                                                     {"set", "v4l2:ptz", 17280, 0}}))
        << "a subject on the camera's right pans toward positive values";
    EXPECT_EQ(a.steering(), 2) << "the camera follows, so the crop does not";

    a.app().ptz.control.gate.set_wanted_zoom(900);
    // Longer than the 200 ms between steps, so a step is due along with the zoom. 25920 is 1.5
    // times the first step of 17280, just as 0.3 s is 1.5 times 0.2 s.
    a.f.clock->advance(300ms);
    a.settle();
    auto calls = a.devices->calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[3], (Call{"zoom", "v4l2:ptz", 400})) << "the zoom comes first, clamped into the range";
    EXPECT_EQ(calls[4], (Call{"set", "v4l2:ptz", 17280 + 25920, 0})) << "a step over 0.3 s";

    a.f.clock->advance(100ms);
    a.settle();
    EXPECT_EQ(a.devices->calls().size(), 5u) << "steps at least 200 ms apart";
    EXPECT_TRUE(a.switched().empty()) << "this camera has no built-in tracking";
    EXPECT_TRUE(a.app().status.empty());
}

TEST(CameraAiming, FollowsOnlyWhileTheCameraDeliversFrames) {
    Aiming a;
    a.live = false;
    a.devices->answer(aim::Caps{kCaps.pantilt_range, kCaps.pantilt_position, std::nullopt, false});
    // The first frame probes at 0.1 s and the next probe comes at 5.1 s, so 5.5 s holds exactly
    // two.
    a.run(5500ms);
    EXPECT_EQ(a.devices->calls(), (std::vector<Call>{{"probe", "v4l2:ptz"}, {"probe", "v4l2:ptz"}}))
        << "without frames the camera is only probed again after 5 s";
    EXPECT_EQ(a.steering(), 0);

    a.live = true;
    a.centre = bubble::frame::Point{0.5f, 0.1f};  // above the centre
    a.run(300ms);
    auto calls = a.devices->calls();
    // At least five, since further steps may follow within the 300 ms. Only the order of the first
    // three new calls matters.
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls[2].what, "probe") << "a new wish to follow starts with a fresh probe";
    EXPECT_EQ(calls[3].what, "confirm");
    EXPECT_EQ(calls[4].what, "set");
    EXPECT_GT(calls[4].b, 0) << "a subject above the centre tilts up";
    EXPECT_EQ(a.steering(), 2);

    a.app().config.camera_effects.auto_frame = false;
    a.settle();
    EXPECT_EQ(a.steering(), 0) << "framing off: the camera neither follows nor tracks";
}

TEST(CameraAiming, BacksOffAFailingCameraAndSaysSoUntilItWorks) {
    Aiming a;
    a.devices->answer(std::nullopt);
    const auto start = a.f.clock->now();
    std::vector<double> probes;
    a.settle();
    // settle() reports no calls, so the first probe is noted by hand as time 0.
    probes.push_back(0);
    EXPECT_EQ(a.app().status, kNotice);
    EXPECT_EQ(a.steering(), 0) << "the feed frames the picture itself";
    // The waits double from 0.4 s and stop growing at 5 s. The probes fall at 0, 0.4, 1.2, 2.8, 6,
    // 11 and 16 s, so 16 s is just long enough for the seven that are needed.
    a.run(16s, [&] { probes.push_back(std::chrono::duration<double>(a.f.clock->now() - start).count()); });
    ASSERT_GE(probes.size(), 7u);
    std::vector<double> gaps;
    for (size_t i = 1; i < 7; ++i) gaps.push_back(probes[i] - probes[i - 1]);
    const std::vector<double> want{0.4, 0.8, 1.6, 3.2, 5, 5};
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(gaps[i], want[i], 1e-6) << "retry " << i + 1;

    a.app().status = "Saved · 0:05";
    // Longer than the 5 s wait, so at least one more probe fails while the other status is
    // showing.
    a.run(6s);
    EXPECT_EQ(a.app().status, "Saved · 0:05") << "a take's status is never replaced";
    a.app().status.clear();
    a.run(100ms);
    EXPECT_EQ(a.app().status, kNotice);

    a.devices->answer(kCaps);
    // Just over the longest wait, so the next retry is sure to fall inside and find the camera
    // working.
    a.run(5100ms);
    EXPECT_TRUE(a.app().status.empty()) << "the notice goes once aiming works";
    EXPECT_EQ(a.steering(), 2);
}

TEST(CameraAiming, TheTrackingWebcamTracksItselfAndIsSwitchedOffFirstWhenTheCameraChanges) {
    Aiming a;
    a.app().config.camera_id = kTracker.id;
    a.open_feed(kTracker);
    a.run(300ms);
    EXPECT_EQ(a.switched(), (std::vector<std::pair<bool, uint32_t>>{{true, kTrackerPlace}}));
    EXPECT_EQ(a.steering(), 1);
    EXPECT_EQ(a.devices->calls(), (std::vector<Call>{{"probe zoom", "v4l2:tracker"}}))
        << "never asked to follow, and probed for its zoom only";

    // The setting changes while the tracker's feed is still open, and tracking is switched off
    // before the new feed starts.
    a.app().config.camera_id = kPtzCam.id;
    a.settle();
    EXPECT_EQ(a.switched(), (std::vector<std::pair<bool, uint32_t>>{{true, kTrackerPlace}, {false, kTrackerPlace}}));
    a.open_feed(kPtzCam);
    a.run(200ms);
    // Still two calls: switching off is not repeated once it has worked.
    EXPECT_EQ(a.switched().size(), 2u);
    EXPECT_EQ(a.steering(), 2);

    // The switch itself failing is a failure of aiming too.
    a.app().config.camera_id = kTracker.id;
    a.open_feed(kTracker);
    {
        // The worker reads `ok` under the same lock.
        std::lock_guard lock(a.sw->mu);
        a.sw->ok = false;
    }
    a.run(100ms);
    EXPECT_EQ(a.app().status, kNotice);
    EXPECT_EQ(a.steering(), 0);
    {
        std::lock_guard lock(a.sw->mu);
        a.sw->ok = true;
    }
    // Leaves time for the switch to be tried again. Its success clears the notice and brings the
    // steering back to 1.
    a.run(500ms);
    EXPECT_TRUE(a.app().status.empty());
    EXPECT_EQ(a.steering(), 1);
}
