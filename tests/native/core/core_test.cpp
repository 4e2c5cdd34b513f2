/*
 * Tests the base pieces of the media code: the serial queue and its timers, work run under a time
 * limit, rational media time, the frame pool and the clocks. The queue tests use latches to hold
 * work at a known point, so they depend on the order of events more than on the speed of the
 * machine. Work that may outlive the call or scope that started it captures its latches by value,
 * and the copies share one state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "native/core/clock.hpp"
#include "native/core/frame.hpp"
#include "native/core/media_time.hpp"
#include "native/core/queue.hpp"

namespace virodada::media {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsInOrderAndSyncOnItselfRunsInline) {
    SerialQueue q("virodada.test.queue");
    std::vector<int> seen;
    for (int i = 0; i < 100; ++i) q.async([&, i] { seen.push_back(i); });
    // sync() waits its turn behind the 100 queued jobs, so all of them have run when it returns
    // and seen can be read here without a lock.
    int inner = q.sync([&] {
        EXPECT_TRUE(q.on_queue());
        // Would deadlock if it waited for itself.
        return q.sync([&] { return int(seen.size()); });
    });
    EXPECT_EQ(inner, 100);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_FALSE(q.on_queue());
}

TEST(SerialQueue, TimersFireAndCancel) {
    SerialQueue q("virodada.test.timers");
    std::atomic<int> once{0}, repeated{0}, cancelled{0};
    q.after(5ms, [&] { ++once; });
    auto id = q.after(1h, [&] { ++cancelled; });
    auto rep = q.every(2ms, [&] { ++repeated; });
    EXPECT_TRUE(q.cancel(id));
    while (once.load() == 0 || repeated.load() < 3) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(q.cancel(rep));
    EXPECT_FALSE(q.cancel(rep));
    // Reading the count on the queue lets a tick that was already running finish first. The 10 ms
    // that follow would hold about five more ticks if the timer were still alive.
    int after_cancel = q.sync([&] { return repeated.load(); });
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(q.sync([&] { return repeated.load(); }), after_cancel);
    EXPECT_EQ(cancelled.load(), 0);
}

TEST(SerialQueue, DestructionRunsQueuedWork) {
    std::atomic<int> ran{0};
    {
        // The inner scope destroys the queue before the count is checked; ran is declared outside
        // because the jobs still write to it during destruction.
        SerialQueue q("virodada.test.drain");
        for (int i = 0; i < 10; ++i) q.async([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 10);
}

TEST(SerialQueue, DrainWithinGivesUpOnStuckWorkAndSeesItFinish) {
    SerialQueue q("virodada.test.stuck");
    Latch release, started;
    q.async([release, started] {
        started.signal();
        release.wait_for(1h);
    });
    // Without this wait the queue might not have begun the job yet; now it is certain that
    // drain_within() meets work that is stuck.
    ASSERT_TRUE(started.wait_for(10s));
    EXPECT_FALSE(q.drain_within(50ms));
    release.signal();
    EXPECT_TRUE(q.drain_within(10s));
    EXPECT_FALSE(q.sync([&] { return q.drain_within(1s); }));  // never waits for itself
}

// A queue whose owner goes with the queue's own work (the work held the last
// reference) lets its thread finish what was queued instead of joining it.
TEST(SerialQueue, AnOwnerDroppedByItsOwnWorkFinishesTheQueuedWork) {
    struct Owner {
        SerialQueue queue{"virodada.test.owner"};
    };
    auto owner = std::make_shared<Owner>();
    Latch release, done;
    auto after = std::make_shared<std::atomic<int>>(0);
    owner->queue.async([keep = owner, release] { release.wait_for(1h); });
    // Holds no reference to the owner, which is gone by the time this runs, so what it needs is
    // captured by value.
    owner->queue.async([after, done] {
        ++*after;
        done.signal();
    });
    std::weak_ptr<Owner> watch = owner;
    // From here the first job's capture is the last reference. When that job ends, the owner and
    // its queue are destroyed on the queue's own thread, where a join would wait for itself.
    owner.reset();
    EXPECT_FALSE(watch.expired());
    release.signal();
    ASSERT_TRUE(done.wait_for(10s));
    EXPECT_EQ(after->load(), 1);
    EXPECT_TRUE(watch.expired());
}

TEST(RunWithin, WaitsForQuickWorkAndLetsSlowWorkGo) {
    std::atomic<bool> ran{false};
    EXPECT_TRUE(run_within("virodada.test.quick", [&] { ran = true; }, 10s));
    EXPECT_TRUE(ran.load());
    ::testing::internal::CaptureStderr();
    // Work that throws counts as finished: the result is true and the exception becomes one line
    // on stderr with the work's name.
    EXPECT_TRUE(run_within("virodada.test.throws", [] { throw std::runtime_error("no device"); }, 10s));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "virodada: virodada.test.throws failed: no device\n");
    Latch release, finished;
    EXPECT_FALSE(run_within("virodada.test.slow", [release, finished] {
        release.wait_for(1h);
        finished.signal();
    }, 50ms));
    release.signal();
    EXPECT_TRUE(finished.wait_for(10s));
}

TEST(MediaTime, ArithmeticAndRounding) {
    auto a = MediaTime::make(1, 30);
    auto b = MediaTime::make(1, 48000);
    // 1/30 s is 1600/48000 s, so adding 1/48000 gives 1601 in the finer timescale, with nothing
    // lost.
    EXPECT_EQ((a + b).timescale, 48000);
    EXPECT_EQ((a + b).value, 1601);
    EXPECT_TRUE(same_time(MediaTime::make(2, 60), a));
    // 1/30 s is 33,333,333.3 ns, so the exact difference, 966,666,666.7 ns, has to come out as the
    // nearest whole nanosecond.
    EXPECT_TRUE(same_time(MediaTime::from_ns(1'000'000'000) - MediaTime::make(1, 30), MediaTime::from_ns(966'666'667)));
    // count() gives a time in units of 1/rate second: 441/44100 is 0.01 s, which is 480 at 48000.
    // An invalid time counts as 0.
    struct Case {
        MediaTime t;
        int64_t rate, want;
    } cases[] = {
        {MediaTime::make(1, 3), 1'000'000, 333'333},
        {MediaTime::make(1, 2'000'000), 1'000'000, 1},      // half rounds away from zero
        {MediaTime::make(-1, 2'000'000), 1'000'000, -1},
        {MediaTime::make(441, 44100), 48000, 480},
        {MediaTime::invalid(), 48000, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.t.count(c.rate), c.want) << c.t.value << "/" << c.t.timescale;
    EXPECT_FALSE((MediaTime::invalid() + a).valid());
    EXPECT_FALSE((MediaTime::positive_infinity() - a).numeric());
    // Times with different timescales compare by value: 1/3 is 0.3333 and 334/1000 is 0.334.
    EXPECT_LT(MediaTime::make(1, 3), MediaTime::make(334, 1000));
    EXPECT_LT(MediaTime::make(1'000'000, 1), MediaTime::positive_infinity());
}

TEST(FramePool, RecyclesFramesAndAgesThemOut) {
    auto pool = FramePool::create(PixelFormat::BGRA, 64, 32, 1, std::chrono::milliseconds(0));
    VideoFrame* first;
    {
        auto f = pool->get();
        // Kept only as an address to compare with later; the frame goes back to the pool at the
        // end of this block.
        first = f.get();
        EXPECT_EQ(f->width(), 64);
        // 64 pixels of 4 bytes need at least 256 bytes a row; the stride may be larger.
        EXPECT_GE(f->stride(), 256);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(f->data()) % 64, 0u);
    }
    EXPECT_EQ(pool->idle(), 1u);
    auto again = pool->get();
    EXPECT_EQ(again.get(), first) << "a returned frame is handed out again";
    // The only idle frame is already out as again, so this one is new, and returning both leaves
    // two idle.
    auto other = pool->get();
    again.reset();
    other.reset();
    EXPECT_EQ(pool->idle(), 2u);
    // The age limit is 0 ms, so after this pause both idle frames are too old.
    std::this_thread::sleep_for(2ms);
    auto f = pool->get();  // ages out all but the one kept
    EXPECT_LE(pool->idle(), 1u);
    auto nv12 = make_frame(PixelFormat::NV12, 63, 31);
    EXPECT_EQ(nv12->planes(), 2);
    // Chroma has half the rows, rounded up: 31 rows give 16, so the odd last row keeps its colour.
    EXPECT_EQ(nv12->plane_height(1), 16);
    // A frame outliving its pool is simply freed.
    pool.reset();
    f.reset();
}

TEST(Clock, ManualAndMonotonic) {
    ManualClock m(5);
    m.advance_ns(10);
    EXPECT_EQ(m.now_ns(), 15);
    auto a = host_clock()->now_ns();
    auto b = host_clock()->now_ns();
    EXPECT_LE(a, b);
}

}  // namespace
}  // namespace virodada::media
