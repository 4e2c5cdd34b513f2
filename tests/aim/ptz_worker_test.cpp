// The pan/tilt/zoom worker over cameras that answer as the test says: jobs
// run in order on their own thread, failures come back as failures, a result
// that belongs to an earlier camera is dropped, and a thread that cannot
// start or that has gone is replaced at a later job. The real V4L2 controls
// are asked when this machine has a camera.
#include "aim/ptz_worker.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "aim/ptz_devices.hpp"
#include "testing/temp_dir.hpp"

#include "testing/fake_ptz.hpp"
#include "testing/wait.hpp"

using namespace virodada;
using namespace virodada::aim;
using namespace std::chrono_literals;
using Call = vd_test::FakePtzDevices::Call;

namespace {

using vd_test::aim::kOther;
using vd_test::aim::kPtzCam;
// The cameras differ in their USB ids: the tracking webcam is probed for zoom only, and the one
// with no ids is never asked at all.
const Device kTracker{"v4l2:tracker", kTrackingWebcam};
const Device kNoUsb{"v4l2:builtin", std::nullopt};
const Caps kCaps{PanTiltRange{-100, 100, -50, 50}, PanTilt{10, -5}, Zoom{100, 400, 100, 150}, false};

// Each job made here carries 0 in its second field, so the tests pair results with jobs by order
// alone.
Job make_job(Device d, JobKind kind) { return {std::move(d), 0, kind}; }

// The result `worker` gives next, waited for.
std::optional<JobResult> next_result(PtzWorker& worker) {
    // Empty when the thread has gone without a result or the wait ran out. The result is taken
    // before `gone` is looked at, so one that arrives together with the end of the thread is still
    // returned.
    std::optional<JobResult> got;
    vd_test::wait_until([&] {
        auto p = worker.poll();
        got = p.result;
        return got || p.gone;
    });
    return got;
}

// A PtzControl with its own fake cameras, cleanup list and clock. `control` is declared last
// because its construction uses `devices` and `tasks`.
struct WorkerRig {
    std::shared_ptr<vd_test::FakePtzDevices> devices = std::make_shared<vd_test::FakePtzDevices>();
    bubble::cleanup::CleanupTasks tasks = bubble::cleanup::CleanupTasks::isolated();
    Instant now = Instant(100s);
    PtzControl control{devices, spawn_thread(), tasks};

    ~WorkerRig() {
        // The hold is lifted first: a test may end with a camera call still held, and its thread
        // could not end then, so the drain below would time out.
        devices->hold(false);
        control.reset();
        EXPECT_TRUE(vd_test::wait_until([&] { return tasks.is_drained(); })) << "the worker's thread ended";
    }
    // Frames at this instant until the job in flight has come back.
    void settle(const Device& d, bool follow = false) {
        // The clock stands still here, so no back-off can run out while waiting. A failed ASSERT
        // leaves only this helper and the calling test goes on.
        ASSERT_TRUE(vd_test::wait_until([&] {
            control.step(now, d, follow, std::nullopt);
            return !control.gate.pending();
        }));
    }
};

}  // namespace

TEST(PtzWorker, RunsJobsInOrderAgainstTheirCamerasAndAnswersEach) {
    auto devices = std::make_shared<vd_test::FakePtzDevices>();
    devices->answer(kCaps);
    auto tasks = bubble::cleanup::CleanupTasks::isolated();
    auto worker = PtzWorker::start(devices, spawn_thread(), tasks);
    ASSERT_TRUE(worker);
    // Eight jobs cover each kind, several cameras, and zoom values on both sides of the 16-bit
    // range.
    const std::vector<Job> jobs{
        make_job(kPtzCam, job::Probe{}),
        make_job(kTracker, job::Probe{}),
        make_job(kPtzCam, job::ConfirmPanTilt{{10, -5}}),
        make_job(kPtzCam, job::SetPanTilt{{40, -5}}),
        make_job(kPtzCam, job::SetZoom{70000}),
        make_job(kOther, job::SetZoom{-3}),
        make_job(kNoUsb, job::Probe{}),
        make_job(kNoUsb, job::SetZoom{120}),
    };
    // All jobs are queued before a result is read, so neither jobs nor answers may be lost or
    // change places while they wait.
    for (const Job& j : jobs) ASSERT_TRUE(worker->send(j));
    std::vector<JobResult> results;
    for (size_t i = 0; i < jobs.size(); ++i) {
        auto r = next_result(*worker);
        ASSERT_TRUE(r) << "result " << i;
        results.push_back(*r);
    }
    // Six calls for eight jobs, as the last two have no USB ids. Zoom is clamped to 0..65535
    // before the camera sees it: 70000 arrives as 65535 and -3 as 0.
    EXPECT_EQ(devices->calls(), (std::vector<Call>{{"probe", "v4l2:ptz"},
                                                   {"probe zoom", "v4l2:tracker"},
                                                   {"confirm", "v4l2:ptz", 10, -5},
                                                   {"set", "v4l2:ptz", 40, -5},
                                                   {"zoom", "v4l2:ptz", 65535},
                                                   {"zoom", "v4l2:other", 0}}))
        << "a camera without USB ids is never asked";
    EXPECT_TRUE(results[0].ok && results[0].caps == kCaps);
    // Results 2 to 5 belong to the confirm, set and zoom jobs, which report success only;
    // capabilities come back from probes.
    for (size_t i = 2; i < 6; ++i) EXPECT_TRUE(results[i].ok && !results[i].caps) << i;
    EXPECT_TRUE(results[6].ok && results[6].caps == Caps{}) << "nothing to steer, nothing incomplete";
    EXPECT_FALSE(results[7].ok);

    // From here the fake fails both probes and sets. Two jobs are sent to show that the thread
    // outlives the first failure and still answers the second.
    devices->answer(std::nullopt, false);
    ASSERT_TRUE(worker->send(make_job(kPtzCam, job::Probe{})));
    ASSERT_TRUE(worker->send(make_job(kPtzCam, job::SetPanTilt{{1, 1}})));
    // Declarators are initialised from left to right, so `probe` gets the earlier result.
    auto probe = next_result(*worker), step = next_result(*worker);
    ASSERT_TRUE(probe && step);
    EXPECT_FALSE(probe->ok);
    EXPECT_FALSE(step->ok);

    worker.reset();
    EXPECT_TRUE(vd_test::wait_until([&] { return tasks.is_drained(); })) << "dropping the worker ends its thread";
}

TEST(PtzWorker, ProbeRecordsBecomeCapabilities) {
    // The record is filled by position, so a change to its field order breaks this line. The
    // zoom's 150 stands before its limits in the record but last in `Zoom`.
    v4l2::ptz::ProbeRecord full{1, 1, 0, 10, -5, -100, 100, -50, 50, 150, 100, 400, 100};
    EXPECT_EQ(caps_from(full), kCaps);
    v4l2::ptz::ProbeRecord unread{};
    // Pan/tilt that could not be read marks the capabilities incomplete, while a record of zeros
    // means a camera with nothing to steer, which is a complete answer.
    unread.pantilt_unread = 1;
    EXPECT_EQ(caps_from(unread), (Caps{std::nullopt, std::nullopt, std::nullopt, true}));
    EXPECT_EQ(caps_from({}), Caps{});
}

TEST(PtzControl, StartsItsWorkerAtTheFirstJobAndDropsAResultOfAnEarlierCamera) {
    WorkerRig rig;
    rig.control.step(rig.now, std::nullopt, false, std::nullopt);
    EXPECT_FALSE(rig.control.has_worker()) << "no camera, no job, no thread";

    rig.devices->answer(kCaps);
    // Holding the fake keeps the first probe in flight, so the change of camera surely comes
    // before its result.
    rig.devices->hold(true);
    rig.control.step(rig.now, kPtzCam, false, std::nullopt);
    ASSERT_TRUE(rig.control.has_worker());
    // Waits until the probe has reached the fake; before that the job might only be queued.
    ASSERT_TRUE(vd_test::wait_until([&] { return rig.devices->calls().size() == 1; }));
    // The user picks another camera while the first one's probe runs.
    rig.control.step(rig.now, kOther, false, std::nullopt);
    EXPECT_TRUE(rig.control.gate.pending()) << "the job in flight is kept until its result comes";
    rig.devices->answer(Caps{std::nullopt, std::nullopt, Zoom{0, 10, 0, 3}, false});
    rig.devices->hold(false);
    // settle stops at the first step that leaves no job pending, so the step that drops the old
    // result must also start the new camera's probe, or there would be no capabilities below.
    rig.settle(kOther);
    ASSERT_TRUE(rig.control.gate.caps());
    EXPECT_EQ(rig.control.gate.caps()->zoom, (Zoom{0, 10, 0, 3})) << "the capabilities are the new camera's own";
    // The new camera was asked for itself, and the old one was not asked twice.
    EXPECT_EQ(rig.devices->calls(), (std::vector<Call>{{"probe", "v4l2:ptz"}, {"probe", "v4l2:other"}}));
}

TEST(PtzControl, AThreadThatEndsOrCannotStartFailsTheJobAndIsReplacedLater) {
    WorkerRig rig;
    rig.devices->answer(kCaps);
    rig.devices->crash_next();
    rig.control.step(rig.now, kPtzCam, false, std::nullopt);
    // Stepping at an unchanged instant lets the control notice the dead thread without retrying; a
    // retry would start a new worker and `has_worker` might never be seen false.
    ASSERT_TRUE(vd_test::wait_until([&] {
        rig.control.step(rig.now, kPtzCam, false, std::nullopt);
        return !rig.control.has_worker();
    })) << "the closed result channel drops the worker";
    EXPECT_TRUE(rig.control.gate.failing());
    EXPECT_FALSE(rig.control.gate.pending());
    // 400 ms is the first back-off, so the next step may send a job again.
    rig.now += 400ms;
    rig.settle(kPtzCam);
    EXPECT_TRUE(rig.control.has_worker()) << "the next job starts a new thread";
    EXPECT_FALSE(rig.control.gate.failing());
    EXPECT_EQ(rig.control.gate.caps(), kCaps);

    int spawns = 0;
    // This spawner refuses every thread and never runs the function it is given; it only counts
    // the tries.
    PtzControl refused(rig.devices, [&](std::string name, std::function<void()>) -> std::optional<std::thread> {
        EXPECT_EQ(name, "virodada-ptz");
        ++spawns;
        return std::nullopt;
    });
    // With no thread there is no result to wait for, so the failure has to show within this same
    // step.
    refused.step(rig.now, kPtzCam, false, std::nullopt);
    EXPECT_EQ(spawns, 1);
    EXPECT_FALSE(refused.has_worker());
    EXPECT_TRUE(refused.gate.failing());
    EXPECT_FALSE(refused.gate.pending());
    // Both later steps count from the first failure: 300 ms is too early, 400 ms is enough, and
    // the early step must not push the retry back.
    refused.step(rig.now + 300ms, kPtzCam, false, std::nullopt);
    EXPECT_EQ(spawns, 1) << "no new try inside the back-off";
    refused.step(rig.now + 400ms, kPtzCam, false, std::nullopt);
    EXPECT_EQ(spawns, 2);
}

TEST(PtzV4l2, ProbesTheCamerasOfThisMachine) {
    std::vector<std::string> nodes;
    std::error_code ec;
    // With `ec`, a /dev that cannot be opened gives an empty range instead of an exception, and
    // the test is then skipped.
    for (auto& e : std::filesystem::directory_iterator("/dev", ec))
        if (e.path().filename().string().starts_with("video")) nodes.push_back(e.path().string());
    if (nodes.empty()) GTEST_SKIP() << "no /dev/video* on this machine: the real controls need a camera to ask";
    for (const auto& node : nodes) {
        // The lookup ignores the camera's name and gives this node, so the name used in the probe
        // is arbitrary. It holds `node` by reference, so `devices` must stay within this pass.
        auto devices = v4l2_devices([&](const std::string&) { return node; });
        // Reading controls changes nothing; a node that cannot be opened
        // (busy, or no permission) answers nothing rather than failing.
        if (auto caps = devices->probe("v4l2:any", true)) {
            // A range has to come with a current position, and a zoom whose limits are equal must
            // not be reported as a zoom.
            if (caps->pantilt_range) EXPECT_TRUE(caps->pantilt_position) << node;
            if (caps->zoom) EXPECT_LT(caps->zoom->min, caps->zoom->max) << node;
        }
    }
    // Without a node there is nothing to open, so reads give nothing and writes fail.
    auto none = v4l2_devices([](const std::string&) { return std::nullopt; });
    EXPECT_FALSE(none->probe("v4l2:gone", true));
    EXPECT_FALSE(none->set_zoom("v4l2:gone", 1));
}

namespace {

// Following a subject sends up to five jobs a second; each must not search
// every video node again. A node that has gone is searched for once more.
TEST(PtzV4l2, TheNodeOfACameraIsLookedUpOnceAndAgainWhenItGoes) {
    vd_test::TempDir dir;
    // An empty regular file stands in for the video node: it exists and can be opened, and the
    // control calls go to the fake below.
    auto node_at = [&](const char* name) {
        std::ofstream(dir / name) << "";
        return (dir / name).string();
    };
    std::string node = node_at("video0");
    int lookups = 0, zooms = 0;
    // The lookup reads `node` by reference, so assigning to it later moves the camera. The second
    // function replaces the device's control call, and its 0 means success.
    auto devices = v4l2_devices(
        [&](const std::string& camera) -> std::optional<std::string> {
            ++lookups;
            if (camera != "v4l2:cam") return std::nullopt;
            return node;
        },
        [&](int, unsigned long, void*) {
            ++zooms;
            return 0;
        });
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(devices->set_zoom("v4l2:cam", uint16_t(100 + i)));
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(zooms, 5);

    // The remembered path must be gone before the next call; while it still existed, the old node
    // would go on being used.
    std::filesystem::remove(node);
    node = node_at("video2");
    EXPECT_TRUE(devices->set_zoom("v4l2:cam", 120)) << "the replugged camera is found at its new node";
    EXPECT_EQ(lookups, 2);
    EXPECT_TRUE(devices->set_zoom("v4l2:cam", 121));
    EXPECT_EQ(lookups, 2);

    // Remembering the miss would leave the count at 3 and keep a camera plugged in later from
    // being found.
    EXPECT_FALSE(devices->set_zoom("v4l2:gone", 1));
    EXPECT_FALSE(devices->set_zoom("v4l2:gone", 1));
    EXPECT_EQ(lookups, 4) << "a camera that is not attached is not remembered";
}

}  // namespace
