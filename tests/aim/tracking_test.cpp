// The tracking switch controller over a scripted switch on its real worker
// thread, on a clock the test moves.
#include "aim/tracking.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "testing/wait.hpp"

using namespace virodada;
using namespace virodada::aim;
using namespace std::chrono_literals;

namespace {

// Records what the worker thread asks of the switch and answers with `ok`. The worker writes while
// the test reads, so every access to `calls` and `ok` takes `mu`.
struct Switch {
    std::mutex mu;
    std::vector<std::pair<bool, uint32_t>> calls;
    bool ok = true;

    // The function keeps a pointer to this object, so the Switch must outlive the AimControl that
    // was given it.
    SetTracking fn() {
        return [this](bool enable, uint32_t location) {
            std::lock_guard lock(mu);
            // Failed calls are recorded too, so `count` is the number of tries.
            calls.emplace_back(enable, location);
            return ok;
        };
    }
    size_t count() {
        std::lock_guard lock(mu);
        return calls.size();
    }
    std::pair<bool, uint32_t> last() {
        std::lock_guard lock(mu);
        // Needs at least one call, as `back` on an empty vector is undefined.
        return calls.back();
    }
    void set_ok(bool v) {
        std::lock_guard lock(mu);
        ok = v;
    }
};

// `sw` is declared first and so destroyed last, because `aim` calls into it.
struct TrackingRig {
    Switch sw;
    bubble::cleanup::CleanupTasks tasks = bubble::cleanup::CleanupTasks::isolated();
    AimControl aim{sw.fn(), tasks};
    Instant now = Instant(1000s);
    AimState st;

    ~TrackingRig() {
        // Shutting down may switch the camera off, which is one more call into `sw`, so the thread
        // has to end before the members go.
        aim.shutdown();
        EXPECT_TRUE(vd_test::wait_until([&] { return tasks.is_drained(); }, 10s)) << "the aim worker did not end";
    }

    // Syncs until the switch has been called `n` times and the last
    // outcome is in.
    bool sync_until(size_t n, Link link, std::optional<Stream> stream) {
        return vd_test::wait_until(
            [&] {
                st = aim.sync(now, link, stream);
                // Both conditions are needed: the count rises inside the call, before a sync has
                // taken the outcome into `st`. The clock stands still meanwhile.
                return sw.count() >= n && !aim.busy();
            },
            10s);
    }
    std::pair<bool, uint32_t> call(size_t i) {
        std::lock_guard lock(sw.mu);
        return sw.calls.at(i);
    }
};

const Target kHere{0x01400000};
const Target kThere{0x02130000};
const Stream kLive{1, Instant(5s)};

}  // namespace

TEST(AimControl, SwitchesOnForALiveCameraAndAgainAfterARestartOrTenSeconds) {
    TrackingRig r;
    r.st = r.aim.sync(r.now, kHere, std::nullopt);
    EXPECT_EQ(r.sw.count(), 0u) << "nothing is switched before the camera is live";
    ASSERT_TRUE(r.sync_until(1, kHere, kLive));
    EXPECT_EQ(r.sw.last(), (std::pair{true, 0x01400000u}));
    EXPECT_TRUE(r.st.on);
    // The camera restarted: off until switched on for the new stream.
    Stream restarted{2, Instant(5s)};
    // Only the stream's first field differs from `kLive`, and that alone makes the state off at
    // once, before the new call has been answered.
    r.st = r.aim.sync(r.now, kHere, restarted);
    EXPECT_FALSE(r.st.on);
    ASSERT_TRUE(r.sync_until(2, kHere, restarted));
    EXPECT_TRUE(r.st.on);
    // The switch is repeated after exactly ten seconds although nothing else changed.
    r.now += 10s;
    ASSERT_TRUE(r.sync_until(3, kHere, restarted));
    EXPECT_EQ(r.sw.last().first, true);
}

TEST(AimControl, AnotherCameraGetsTheOldOneSwitchedOffFirst) {
    TrackingRig r;
    ASSERT_TRUE(r.sync_until(1, kHere, kLive));
    // Changing camera costs two calls, so the count goes from 1 to 3: off for the old location,
    // then on for the new one.
    ASSERT_TRUE(r.sync_until(3, kThere, kLive));
    EXPECT_EQ(r.call(1), (std::pair{false, 0x01400000u}));
    EXPECT_EQ(r.call(2), (std::pair{true, 0x02130000u}));
    // No longer wanted: off.
    ASSERT_TRUE(r.sync_until(4, std::nullopt, kLive));
    EXPECT_EQ(r.sw.last(), (std::pair{false, 0x02130000u}));
    EXPECT_FALSE(r.st.on);
}

TEST(AimControl, FailuresRetryWithBackOff) {
    TrackingRig r;
    r.sw.set_ok(false);
    std::vector<double> waits;
    ASSERT_TRUE(r.sync_until(1, kHere, kLive));
    EXPECT_TRUE(r.st.failing);
    for (size_t n = 2; n <= 7; ++n) {
        // The clock did not move while the failed call ran, so this is the instant the back-off
        // counts from.
        Instant failed_at = r.now;
        while (true) {
            r.st = r.aim.sync(r.now, kHere, kLive);
            // `busy` tells that a new try has begun. It is checked before the clock moves, so a
            // wait is the first 100 ms step at which a try was allowed.
            if (r.aim.busy()) break;
            r.now += 100ms;
        }
        waits.push_back(std::chrono::duration<double>(r.now - failed_at).count());
        ASSERT_TRUE(r.sync_until(n, kHere, kLive));
    }
    // The wait doubles from 0.4 s; after 3.2 it would be 6.4 but is capped at 5.0.
    EXPECT_EQ(waits, (std::vector<double>{0.4, 0.8, 1.6, 3.2, 5.0, 5.0}));
    r.sw.set_ok(true);
    r.now += 5s;
    ASSERT_TRUE(r.sync_until(8, kHere, kLive));
    EXPECT_FALSE(r.st.failing);
    EXPECT_TRUE(r.st.on);
}

TEST(AimControl, AThreadThatCannotStartFailsTheSwitchAndIsTriedAgainLater) {
    Switch sw;
    int spawns = 0;
    AimControl aim(sw.fn(), bubble::cleanup::CleanupTasks::isolated(),
                   [&](std::string name, std::function<void()>) -> std::optional<std::thread> {
                       EXPECT_EQ(name, "virodada-aim");
                       ++spawns;
                       return std::nullopt;
                   });
    Instant now = Instant(1000s);
    // No thread means no outcome to wait for, so this first sync already reports the failure.
    auto st = aim.sync(now, kHere, kLive);
    EXPECT_TRUE(st.failing);
    EXPECT_FALSE(st.on);
    EXPECT_FALSE(aim.busy());
    EXPECT_EQ(spawns, 1);
    // Both times count from the first failure, and the early sync must not extend the wait.
    aim.sync(now + 300ms, kHere, kLive);
    EXPECT_EQ(spawns, 1) << "inside the back-off";
    aim.sync(now + 400ms, kHere, kLive);
    EXPECT_EQ(spawns, 2);
    EXPECT_EQ(sw.count(), 0u);
}

TEST(AimControl, ShutdownSwitchesOffWhatWasOn) {
    TrackingRig r;
    ASSERT_TRUE(r.sync_until(1, kHere, kLive));
    // The rig's destructor calls shutdown again, so a second call must do no harm and add no
    // switch.
    r.aim.shutdown();
    ASSERT_TRUE(vd_test::wait_until([&] { return r.tasks.is_drained() && r.sw.count() == 2; }, 10s));
    EXPECT_EQ(r.sw.last(), (std::pair{false, 0x01400000u}));
}

TEST(AimControl, OnlyTheTrackingWebcamIsLinked) {
    EXPECT_EQ(link_device(kTrackingWebcam, 7u), Link(Target{7u}));
    // A tracking webcam at an unknown location is still linked, with an empty target; that differs
    // from the empty link other devices get.
    EXPECT_EQ(link_device(kTrackingWebcam, std::nullopt), Link(Target{}));
    EXPECT_EQ(link_device(UsbIds{0x046D, 0x085E}, 7u), Link());
    EXPECT_EQ(link_device(std::nullopt, 7u), Link());
}
