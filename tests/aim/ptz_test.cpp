// The pan/tilt/zoom gate on a clock the test moves: which job comes next,
// how results fold in, the back-off, the epoch check and the step rule.
#include "aim/ptz.hpp"

#include <gtest/gtest.h>

#include "aim/ptz_devices.hpp"

using namespace virodada;
using namespace virodada::aim;
namespace frame = virodada::bubble::frame;
using namespace std::chrono_literals;

namespace {

const PanTiltRange kRange{-100000, 100000, -50000, 50000};
using vd_test::aim::kOther;
using vd_test::aim::kPtzCam;

Caps ptz_caps(PanTilt at = {0, 0}) { return Caps{kRange, at, std::nullopt, false}; }

// The centre of the subject in the camera's own view; (0.5, 0.5) is centred.
frame::Point at(float x, float y) { return {x, y}; }

// Drives a Gate by hand: the clock moves only when a test changes now, and next and finish both
// pass that time on.
struct PtzRig {
    Gate gate;
    Instant now = Instant(100s);
    std::optional<Job> next(std::optional<frame::Point> c = at(0.5f, 0.5f)) { return gate.next_job(now, c); }
    void finish(JobResult r) { gate.finish(r, now); }
    // A gate that has probed `caps` and confirmed the position.
    void ready(Caps caps = ptz_caps()) {
        gate.retarget(kPtzCam, true);
        auto probe = next();
        // A failed ASSERT_TRUE leaves only this helper; the calling test goes on.
        ASSERT_TRUE(probe && std::holds_alternative<job::Probe>(probe->kind));
        finish(JobResult::done(caps));
        auto confirm = next();
        ASSERT_TRUE(confirm && std::holds_alternative<job::ConfirmPanTilt>(confirm->kind));
        finish(JobResult::done());
    }
};

}  // namespace

TEST(PtzStep, StepsFollowTheSubjectWithinTheSpeedLimitAndTheRange) {
    struct Case {
        const char* name;
        PanTilt from;
        frame::Point offset;
        double dt;
        std::optional<PanTilt> to;
    };
    // An unclamped step is offset * seconds * 216000: 0.25 * 0.2 gives 10800 and 0.5 * 0.5 gives
    // 54000. From pan 80000 that would reach 134000, so the range stops it at 100000. Image y
    // grows downwards, hence the negative tilt for a positive offset.
    const Case cases[] = {
        {"inside the dead zone", {0, 0}, {0.07f, -0.07f}, 0.2, std::nullopt},
        {"right of the camera pans positive", {0, 0}, {0.25f, 0}, 0.2, PanTilt{10800, 0}},
        {"below the centre tilts down", {0, 0}, {0, 0.25f}, 0.2, PanTilt{0, -10800}},
        {"a full step at dx 0.5, dt 0.5", {0, 0}, {0.5f, 0}, 0.5, PanTilt{54000, 0}},
        {"dt is capped at 0.5 s", {0, 0}, {0.5f, 0}, 3.0, PanTilt{54000, 0}},
        {"never past pan_max", {80000, 0}, {0.5f, 0}, 0.5, PanTilt{100000, 0}},
        {"never past tilt_min", {0, -40000}, {0, 0.5f}, 0.5, PanTilt{0, -50000}},
        {"no time, no step", {0, 0}, {0.5f, 0.5f}, 0.0, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(step_pantilt(c.from, kRange, c.offset, c.dt), c.to) << c.name;
    // The mirrored bubble's left is the camera's right: one sign rule for both.
    frame::Point mirrored_left{0.2f, 0.5f};
    // Mirrored about the centre, x 0.2 becomes 0.8, which is 0.3 to the right, so the pan must be
    // positive.
    auto s = step_pantilt({0, 0}, kRange, frame::aim_offset(frame::camera_view(mirrored_left)), 0.2);
    ASSERT_TRUE(s);
    EXPECT_GT(s->pan, 0);
}

TEST(PtzGate, ProbesThenConfirmsThenStepsAtMost200msApart) {
    PtzRig r;
    r.ready(ptz_caps({1000, 2000}));
    EXPECT_FALSE(r.next(at(0.55f, 0.5f))) << "a centred subject needs no step";
    // The clock has not moved since ready, yet the step is the table's 10800 for 0.2 s: the first
    // step counts as a full 200 ms.
    auto step = r.next(at(0.75f, 0.5f));
    ASSERT_TRUE(step);
    ASSERT_TRUE(std::holds_alternative<job::SetPanTilt>(step->kind));
    EXPECT_EQ(std::get<job::SetPanTilt>(step->kind).at, (PanTilt{1000 + 10800, 2000}));
    EXPECT_FALSE(r.next()) << "one job at a time";
    r.finish(JobResult::done());
    // 150 ms is too early and exactly 200 ms is enough, so the limit is inclusive.
    r.now += 150ms;
    EXPECT_FALSE(r.next(at(0.75f, 0.5f)));
    r.now += 50ms;
    EXPECT_TRUE(r.next(at(0.75f, 0.5f)));
    EXPECT_TRUE(r.gate.following());
}

TEST(PtzGate, FailuresBackOffAndAPanTiltFailureProbesAgain) {
    PtzRig r;
    r.ready();
    ASSERT_TRUE(r.next(at(0.9f, 0.5f)));
    std::vector<double> waits;
    for (int i = 0; i < 6; ++i) {
        r.finish(JobResult::failed());
        EXPECT_TRUE(r.gate.failing());
        EXPECT_FALSE(r.gate.caps()) << "a failed pan/tilt job forgets the capabilities";
        Instant failed_at = r.now;
        while (!r.next()) r.now += 100ms;
        // next() hands out the job as soon as it is due, so the loop leaves one in flight for the
        // next round's finish. The 100 ms steps set the precision of the waits.
        waits.push_back(std::chrono::duration<double>(r.now - failed_at).count());
    }
    // The wait doubles from 0.4 s; the fifth would be 6.4 and is capped at 5.0.
    EXPECT_EQ(waits, (std::vector<double>{0.4, 0.8, 1.6, 3.2, 5.0, 5.0}));
    r.finish(JobResult::done(ptz_caps()));
    EXPECT_FALSE(r.gate.failing());
    auto confirm = r.next();
    ASSERT_TRUE(confirm);
    EXPECT_TRUE(std::holds_alternative<job::ConfirmPanTilt>(confirm->kind)) << "the new position is confirmed first";
}

TEST(PtzGate, AResultOfAnEarlierCameraIsDiscarded) {
    PtzRig r;
    r.gate.retarget(kPtzCam, true);
    ASSERT_TRUE(r.next());
    r.gate.retarget(kOther, true);
    EXPECT_FALSE(r.next()) << "the old job is still in flight";
    // Retargeting does not cancel a job, so the old one must still be finished before the new
    // camera gets its probe.
    r.finish(JobResult::done(ptz_caps()));
    EXPECT_FALSE(r.gate.caps()) << "its result belongs to the old camera";
    auto probe = r.next();
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->device, kOther);
    EXPECT_TRUE(std::holds_alternative<job::Probe>(probe->kind));
}

TEST(PtzGate, ZoomIsClampedAndCamerasWithoutUsbIdsAreProbedEvery5s) {
    PtzRig r;
    r.gate.retarget(Device{"v4l2:plain", std::nullopt}, true);
    ASSERT_TRUE(r.next());
    // An empty Caps is a good answer that offers neither pan/tilt nor zoom, so the wait that
    // follows is the re-probe interval and not the back-off.
    r.finish(JobResult::done(Caps{}));
    EXPECT_FALSE(r.next());
    r.now += 4900ms;
    EXPECT_FALSE(r.next());
    r.now += 100ms;
    EXPECT_TRUE(r.next());
    r.finish(JobResult::done(Caps{}));

    PtzRig z;
    z.gate.retarget(kPtzCam, false);
    ASSERT_TRUE(z.next());
    z.finish(JobResult::done(Caps{std::nullopt, std::nullopt, Zoom{100, 500, 100, 100}, false}));
    // 900 lies above the maximum of 500. The gate has to compare the clamped value with the
    // camera's zoom; comparing 900 with 500 would give a new job each time.
    z.gate.set_wanted_zoom(900);
    auto set = z.next();
    ASSERT_TRUE(set);
    EXPECT_EQ(std::get<job::SetZoom>(set->kind).zoom, 500);
    z.finish(JobResult::done());
    EXPECT_FALSE(z.next()) << "the nearest end is set once, not again every frame";
    z.gate.set_wanted_zoom(500);
    EXPECT_FALSE(z.next()) << "the camera is at the wanted zoom";

    PtzRig upside_down;
    upside_down.gate.retarget(kPtzCam, false);
    ASSERT_TRUE(upside_down.next());
    upside_down.finish(JobResult::done(Caps{std::nullopt, std::nullopt, Zoom{500, 100, 100, 100}, false}));
    upside_down.gate.set_wanted_zoom(300);
    EXPECT_FALSE(upside_down.next()) << "a range whose minimum exceeds its maximum gives no zoom job";
}

TEST(PtzGate, ATrackingWebcamIsProbedForItsZoomOnlyOnce) {
    PtzRig r;
    r.gate.retarget(Device{"v4l2:link", kTrackingWebcam}, true);
    ASSERT_TRUE(r.next());
    r.finish(JobResult::done(Caps{std::nullopt, std::nullopt, Zoom{0, 400, 0, 0}, false}));
    // Twelve times the 5 s after which the camera without USB ids is probed again.
    r.now += 60s;
    EXPECT_FALSE(r.next());
}

TEST(PtzGate, AnUnreadPositionCountsAsAFailedProbe) {
    PtzRig r;
    r.gate.retarget(kPtzCam, true);
    ASSERT_TRUE(r.next());
    // The job itself reports success; the flag alone makes it a failure, with the same first wait
    // of 0.4 s as a failed job.
    r.finish(JobResult::done(Caps{std::nullopt, std::nullopt, std::nullopt, true}));
    EXPECT_TRUE(r.gate.failing());
    EXPECT_FALSE(r.next());
    r.now += 400ms;
    EXPECT_TRUE(r.next());
}
