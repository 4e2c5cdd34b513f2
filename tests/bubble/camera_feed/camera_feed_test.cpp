// A feed over the test camera (real threads, a processor whose analysis sees
// nothing), over openers that fail, and the view-side rules on a clock the
// test moves.
#include "bubble/camera_feed/camera_feed.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "bubble/fake_clock.hpp"
#include "platform/testcam/test_camera.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

using namespace virodada;
using namespace virodada::bubble;
namespace cap = virodada::bubble::capture;
using namespace std::chrono_literals;
using feed::CameraFeed;

namespace {

// Returns an empty sample for each picture, so the processor needs no vision model and the outcome
// does not hang on what a model would find.
struct Blind final : vision::Sampler {
    vision::Sample sample(const frame::RgbImage&, const diag::Diag&) override { return {}; }
};

// The same value goes to the processor and to CameraFeed::start, so both begin with the same
// effects.
effects::CameraEffects plain() { return {false, false, false, false}; }

// Bundles what a feed takes from outside: how to open a camera, where its cleanup work is
// registered, a silent log and a maker of processors. The maker captures nothing, so it stays good
// when it is called after this function has returned.
feed::FeedDeps deps(cap::OpenDevice open, cleanup::CleanupTasks tasks) {
    feed::FeedDeps d;
    d.open = std::move(open);
    d.cleanup = tasks;
    d.env.log = [](const std::string&) {};
    d.make = [](diag::Diag diag) {
        return std::make_unique<processor::Processor>(plain(), std::move(diag),
                                                      std::make_shared<const std::atomic<bool>>(false),
                                                      std::make_unique<Blind>());
    };
    return d;
}

// Counts an attempt before deciding how it ends, so failed opens count too. The counter is held by
// reference and raised from the feed's side while the test reads it, hence the atomic. It must
// outlive the feed's threads: the tests declare it before the feed and wait for the cleanup tasks
// to drain before it goes.
cap::OpenDevice counting(std::atomic<int>& opens, Result<void> outcome) {
    return [&opens, outcome](const std::string&) -> Result<std::unique_ptr<v4l2::CaptureDevice>> {
        ++opens;
        if (!outcome) return std::unexpected(outcome.error());
        return testcam::open_device();
    };
}

// A camera whose driver fails by an exception on the capture thread.
struct FaultyDevice final : v4l2::CaptureDevice {
    // The one member that throws. The others succeed or report nothing, so no other failure is
    // mixed in with this fault.
    std::vector<v4l2::FormatEntry> formats() override { throw std::runtime_error("camera driver fault"); }
    Result<void> set_format(uint32_t, uint32_t, uint32_t, v4l2::Interval) override { return {}; }
    std::optional<v4l2::ActiveFormat> active() override { return std::nullopt; }
    Result<void> start(std::function<void(const v4l2::DeviceFrame&)>, std::function<void(const Error&)>) override {
        return {};
    }
    void stop() override {}
};

// Analysis that fails by an exception on the effects worker, once frames flow.
struct FaultySampler final : vision::Sampler {
    vision::Sample sample(const frame::RgbImage&, const diag::Diag&) override {
        throw std::runtime_error("vision fault");
    }
};

}  // namespace

// A fault on either camera thread ends that feed alone: the program goes on,
// the camera is free for the next feed at once, the take's report is still
// written and the fault is reported.
TEST(CameraFeed, AFaultOnACameraThreadEndsOnlyItsFeed) {
    struct Case {
        const char* name;
        bool in_worker;  // else on the capture thread
        std::vector<std::string> said;
        // A fault in the worker is expected to print a second line of its own; one on the capture
        // thread is not.
        bool panicked;
    } cases[] = {
        {"capture", false, {"virodada: thread virodada-camera-capture failed: camera driver fault\n"}, false},
        {"worker", true, {"virodada: thread virodada-camera-effects failed: vision fault\n"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vd_test::TempDir dir;
        // from_env() takes the report folder from this variable, so it has to be set first.
        vd_test::ScopedEnv env("VIRODADA_DIAG_DIR", (dir / "report").native());
        auto d = diag::Diag::from_env();
        ASSERT_TRUE(d.on());
        // Both feeds of a case share this registry, so a drained registry means that the work of
        // the failed feed and of the next one is over.
        auto tasks = cleanup::CleanupTasks::isolated();
        std::atomic<int> opens{0};
        auto faulty = deps(
            [&opens, &c](const std::string&) -> Result<std::unique_ptr<v4l2::CaptureDevice>> {
                ++opens;
                // The worker case needs a camera that works, since the sampler throws only once it
                // is given a picture.
                if (c.in_worker) return testcam::open_device();
                return std::unique_ptr<v4l2::CaptureDevice>(std::make_unique<FaultyDevice>());
            },
            tasks);
        if (c.in_worker) {
            faulty.make = [](diag::Diag diag) {
                return std::make_unique<processor::Processor>(plain(), std::move(diag),
                                                              std::make_shared<const std::atomic<bool>>(false),
                                                              std::make_unique<FaultySampler>());
            };
        }
        // Has to start before the feed does, because the fault may be printed at any moment from
        // then on.
        testing::internal::CaptureStderr();
        auto failing = CameraFeed::start({"test:camera", "Test", std::nullopt}, plain(), d, false, faulty);
        // The feed opens no camera until it is told a target side, so without this call the wait
        // below would run out.
        failing.observe_target(128, frame::Clock::now());
        // This shows that the open was reached, not that the fault has happened yet; the text on
        // stderr proves that at the end.
        ASSERT_TRUE(vd_test::wait_until([&] { return opens.load() == 1; }, 20s));

        // The failed feed is not dropped yet, but its threads have let the
        // camera go.
        std::atomic<int> next_opens{0};
        auto next = CameraFeed::start({"test:camera", "Test", std::nullopt}, plain(), {}, false,
                                      deps(counting(next_opens, {}), tasks));
        next.observe_target(128, frame::Clock::now());
        EXPECT_TRUE(vd_test::wait_until([&] { return next.take_image(frame::Clock::now()) != nullptr; }, 20s))
            << next.status();
        (void)CameraFeed::finish_diag(std::move(next), {});

        // wait() covers the finish of the take and is_drained() the cleanup work. Stderr is read
        // only after both, when the failed threads have had their say.
        auto done = CameraFeed::finish_diag(std::move(failing), d);
        EXPECT_TRUE(done.wait());
        EXPECT_TRUE(vd_test::wait_until([&] { return tasks.is_drained(); }, 20s));
        const std::string err = testing::internal::GetCapturedStderr();
        for (const auto& line : c.said) EXPECT_NE(err.find(line), std::string::npos) << err;
        // Comparing with the flag checks both directions: the line must be there for the worker
        // and must be absent for the capture thread.
        EXPECT_EQ(err.find("virodada: camera worker panicked\n") != std::string::npos, c.panicked) << err;
        EXPECT_TRUE(std::filesystem::exists(dir / "report" / "diag.json")) << "the take's report was not written";
    }
}

TEST(CameraFeed, ShowsTheTestCameraAsARoundImageAndStopsWithoutBlocking) {
    auto tasks = cleanup::CleanupTasks::isolated();
    std::atomic<int> opens{0};
    auto feed = CameraFeed::start({"test:camera", "Test", std::nullopt}, plain(), {}, false,
                                  deps(counting(opens, {}), tasks));
    feed.observe_target(128, frame::Clock::now());
    std::shared_ptr<const feed::BubbleImage> img;
    // The assignment inside the condition keeps the very image that ended the wait, instead of
    // asking the feed for one a second time.
    ASSERT_TRUE(vd_test::wait_until([&] { return (img = feed.take_image(frame::Clock::now())) != nullptr; }, 20s))
        << feed.status();
    EXPECT_EQ(img->width, 128u);
    EXPECT_EQ(img->rgba[3], 0) << "the corner lies outside the circle";
    // The alpha byte of pixel (64, 64) in an image 128 wide: (64 * 128 + 64) * 4 + 3 = 33027.
    EXPECT_EQ(img->rgba[(size_t(64) * 128 + 64) * 4 + 3], 255) << "the centre is opaque";
    EXPECT_EQ(feed.accepted_mode()->width, 640u);
    // Pictures are flowing by now, so the two answers differ by the camera id alone.
    EXPECT_TRUE(feed.tracking_stream("test:camera", frame::Clock::now()));
    EXPECT_FALSE(feed.tracking_stream("v4l2:other", frame::Clock::now()));
    auto done = CameraFeed::finish_diag(std::move(feed), {});
    EXPECT_TRUE(vd_test::wait_until([&] { return tasks.is_drained(); }, 10s));
    // poll() does not wait, so the drain has to come first; after it the result must be there
    // already.
    EXPECT_EQ(done.poll(), std::optional(true));
}

TEST(CameraFeed, WithoutATargetSideTheCameraIsNeverOpened) {
    auto tasks = cleanup::CleanupTasks::isolated();
    std::atomic<int> opens{0};
    {
        // The inner scope drops the feed without finish_diag, so its destructor alone has to bring
        // the cleanup tasks to an end.
        auto feed = CameraFeed::start({"test:camera", "Test", std::nullopt}, plain(), {}, false,
                                      deps(counting(opens, {}), tasks));
        std::this_thread::sleep_for(100ms);  // nothing to wait for: the point is that nothing happens
        EXPECT_FALSE(feed.camera_error());
    }
    EXPECT_TRUE(vd_test::wait_until([&] { return tasks.is_drained(); }, 10s));
    // Read after the drain, when no work of the feed is left that could still open the camera.
    EXPECT_EQ(opens.load(), 0);
}

TEST(CameraFeed, ACaptureErrorWaitsForARestart) {
    auto tasks = cleanup::CleanupTasks::isolated();
    std::atomic<int> opens{0};
    auto feed = CameraFeed::start({"v4l2:busy", "Busy", std::nullopt}, plain(), {}, false,
                                  deps(counting(opens, fail("camera permission denied")), tasks));
    // observe_target takes the time as an argument, so the view's rules follow this clock while
    // the feed's threads run in real time.
    vd_bubble_test::FakeClock clock;
    feed.observe_target(216, clock.now());
    ASSERT_TRUE(vd_test::wait_until([&] { return feed.camera_error().has_value(); }, 10s));
    EXPECT_EQ(feed.camera_error(), "Permission denied");
    EXPECT_EQ(feed.status(), "Camera unavailable: camera permission denied");
    EXPECT_EQ(opens.load(), 1);
    // The camera is opened again only when the view restarts it.
    feed.restart_generation();
    // The restart clears the old error, so the wait below needs both the second open and an error
    // that came from it.
    EXPECT_FALSE(feed.camera_error());
    ASSERT_TRUE(vd_test::wait_until([&] { return opens.load() == 2 && feed.camera_error(); }, 10s));
    EXPECT_EQ(opens.load(), 2);
    CameraFeed::finish_diag(std::move(feed), {});
    EXPECT_TRUE(vd_test::wait_until([&] { return tasks.is_drained(); }, 10s));
}

TEST(CameraFeed, ErrorTexts) {
    // Letter case makes no difference, and a text about permission stays "Permission denied" even
    // when it also speaks of a time-out. An error with neither known text, such as ENODEV, falls
    // back to the general one.
    EXPECT_EQ(feed::classify_error(Error("camera permission denied")), "Permission denied");
    EXPECT_EQ(feed::classify_error(Error("Camera Permission Timed Out")), "Permission denied");
    EXPECT_EQ(feed::classify_error(Error("camera started but sent no video frames after restarting")),
              "Camera started but sent no video");
    EXPECT_EQ(feed::classify_error(Error::from_errno(ENODEV, "camera stopped")), "Camera unavailable");
}

TEST(CameraFeed, TargetSidesAreDebouncedAndATooSmallModeRestarts) {
    auto tasks = cleanup::CleanupTasks::isolated();
    std::atomic<int> opens{0};
    auto feed = CameraFeed::start({"v4l2:none", "None", std::nullopt}, plain(), {}, false,
                                  deps(counting(opens, fail("camera not found: v4l2:none")), tasks));
    auto cells = feed.cells();
    vd_bubble_test::FakeClock clock;
    feed.observe_target(432, clock.now());  // the first ask is taken at once
    EXPECT_EQ(cells->target_side.load(), 432u);
    // Read after the first ask, so whatever that ask did to the generation is not counted in the
    // comparisons below.
    auto gen = cells->generation.load();
    ASSERT_TRUE(vd_test::wait_until([&] { return feed.camera_error().has_value(); }, 10s));
    // Shrinking for 150 ms and back changes nothing.
    feed.observe_target(648, clock.now());
    clock.advance_s(0.15);
    feed.observe_target(648, clock.now());
    feed.observe_target(432, clock.now());
    EXPECT_EQ(cells->target_side.load(), 432u);
    EXPECT_EQ(cells->generation.load(), gen);
    // 648 asked for 200 ms with a camera error: a new generation.
    feed.observe_target(648, clock.now());
    clock.advance_s(0.2);
    // Time passing is not enough: the feed learns the time only from these calls, so the new side
    // is taken over by the ask that comes 200 ms after the first.
    feed.observe_target(648, clock.now());
    EXPECT_EQ(cells->target_side.load(), 648u);
    EXPECT_EQ(cells->generation.load(), gen + 1);
    EXPECT_FALSE(feed.camera_error());
    CameraFeed::finish_diag(std::move(feed), {});
    EXPECT_TRUE(vd_test::wait_until([&] { return tasks.is_drained(); }, 10s));
}

TEST(CameraFeed, TheBubbleViewportIsRecordedOncePerChangeWhileATakeIsAttached) {
    vd_test::TempDir dir;
    vd_test::ScopedEnv env("VIRODADA_DIAG_DIR", (dir / "report").native());
    auto feed = CameraFeed::without_camera();
    // The same viewport is noted again once a take is attached. Having seen it here must not make
    // the feed skip it there, or the first of the three facts would be missing.
    feed.note_viewport({1, 216, 216, 216});  // no take yet: nothing to record into
    auto d = diag::Diag::from_env();
    ASSERT_TRUE(d.on());
    feed.attach_diag(d);
    // Five notes hold three different values in a row: side 216, then side 432 with the texture
    // still at 216, then both at 432. The repeats add nothing.
    for (const CameraFeed::Viewport v : {CameraFeed::Viewport{1, 216, 216, 216}, {1, 216, 216, 216},
                                         {2, 432, 216, 216}, {2, 432, 432, 432}, {2, 432, 432, 432}})
        feed.note_viewport(v);
    EXPECT_TRUE(CameraFeed::finish_diag(std::move(feed), d).wait());
    diag::Diag::finish_logged(std::move(d));
    // No registry was handed to this feed, so the wait is on the default one; the report is read
    // only after it.
    EXPECT_TRUE(vd_test::wait_until([] { return cleanup::CleanupTasks::default_registry().is_drained(); }, 10s));

    auto report = nlohmann::json::parse(vd_test::read_file(dir / "report" / "diag.json"));
    std::vector<nlohmann::json> seen;
    for (const auto& f : report["facts"])
        if (f["key"] == "bubble.viewport") seen.push_back(f["value"]);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], (nlohmann::json{{"pixels_per_point", 1.0},
                                       {"physical_side", 216},
                                       {"texture", {{"width", 216}, {"height", 216}}}}));
    EXPECT_EQ(seen[1]["physical_side"], 432);
    EXPECT_EQ(seen[2]["texture"]["width"], 432);
}

TEST(CameraFeed, FinishingTheFeedOfNoCameraStillWritesTheReport) {
    vd_test::TempDir dir;
    vd_test::ScopedEnv env("VIRODADA_DIAG_DIR", (dir / "report").native());
    auto d = diag::Diag::from_env();
    ASSERT_TRUE(d.on());
    // Put in before the finish and looked for afterwards, this shows that the report holds what
    // the take had gathered.
    d.fact("camera.test", "kept");
    auto feed = CameraFeed::without_camera();
    feed.attach_diag(d);
    EXPECT_TRUE(CameraFeed::finish_diag(std::move(feed), std::move(d)).wait());
    EXPECT_TRUE(vd_test::wait_until([] { return cleanup::CleanupTasks::default_registry().is_drained(); }, 10s));
    ASSERT_TRUE(std::filesystem::exists(dir / "report" / "diag.json")) << "the finish asked of the feed wrote no report";
    auto report = nlohmann::json::parse(vd_test::read_file(dir / "report" / "diag.json"));
    bool seen = false;
    // Looks through the whole list, so facts that others add to the report do not disturb the
    // test.
    for (const auto& f : report["facts"]) seen = seen || f["key"] == "camera.test";
    EXPECT_TRUE(seen);
}
