/*
 * Checks how work passes between the main thread and other threads, and when the waits on either
 * side end. Each test first names its own thread as the main one with set_main_thread, because
 * on_main and run_off_main choose between running in place and handing over by the calling thread.
 * Work queued for the main thread runs only while that thread turns its queue, so the tests either
 * turn it themselves or rely on run_off_main to do so while it waits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "linux_rt/linux_rt.hpp"

using namespace virodada;

TEST(LinuxRt, OnMainRunsAtOnceOnTheMainThread) {
    linux_rt::set_main_thread();
    EXPECT_EQ(linux_rt::on_main([] { return 7; }), 7);
}

TEST(LinuxRt, OnMainFromAWorkerRunsOnTheMainThreadAndReturnsItsResult) {
    linux_rt::set_main_thread();
    auto main_id = std::this_thread::get_id();
    std::atomic<bool> done{false};
    std::thread::id ran_on;
    int got = 0;
    std::thread worker([&] {
        got = linux_rt::on_main([&] {
            ran_on = std::this_thread::get_id();
            return 42;
        });
        // Set only after on_main has returned, so the loop below keeps turning the queue until the
        // worker has its result.
        done = true;
    });
    while (!done) linux_rt::run_main_queue_for(std::chrono::milliseconds(10));
    // got and ran_on are plain variables written on two threads; they are read only after the loop
    // and this join.
    worker.join();
    EXPECT_EQ(got, 42);
    EXPECT_EQ(ran_on, main_id);
}

// The inner on_main needs the very thread that is waiting in run_off_main, so this test hangs if
// that wait does not run queued work.
TEST(LinuxRt, RunOffMainKeepsTheMainQueueTurningSoNestedMainWorkDoesNotDeadlock) {
    linux_rt::set_main_thread();
    auto main_id = std::this_thread::get_id();
    std::thread::id inner_on, work_on;
    auto result = linux_rt::run_off_main([&] {
        work_on = std::this_thread::get_id();
        // The slow work needs the main thread once, as finishing a writer does.
        linux_rt::on_main([&] { inner_on = std::this_thread::get_id(); });
        return std::string("finished");
    });
    EXPECT_EQ(result, "finished");
    EXPECT_NE(work_on, main_id);
    EXPECT_EQ(inner_on, main_id);
}

// What a worker thread does as it ends (its thread-local objects, the
// per-thread clean-up of libraries such as libcrypto) is over before
// run_off_main returns: a program that exits next must not race it.
std::atomic<bool> g_thread_end_done{false};
struct SlowThreadEnd {
    ~SlowThreadEnd() {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        g_thread_end_done = true;
    }
};

TEST(LinuxRt, RunOffMainReturnsOnlyOnceItsThreadHasEnded) {
    linux_rt::set_main_thread();
    g_thread_end_done = false;
    std::shared_ptr<int> held = std::make_shared<int>(1);
    int got = linux_rt::run_off_main([kept = held] {
        // Built on the worker when the work runs and destroyed as that thread ends, which is after
        // the work has returned its value. A return that waited only for the value would find the
        // flag still false during the 300 ms sleep.
        thread_local SlowThreadEnd at_end;
        (void)at_end;
        return *kept + 1;
    });
    EXPECT_EQ(got, 2);
    EXPECT_TRUE(g_thread_end_done);
    // The work's own copy of what it captured is gone too.
    EXPECT_EQ(held.use_count(), 1);
}

TEST(LinuxRt, AWaitOnADoneFlagEndsWhenTheFlagIsSetNotAtTheEndOfItsSlice) {
    linux_rt::set_main_thread();
    std::atomic<bool> done{false}, returned{false};
    // The slice is far longer than the test's deadline: only the wake ends it.
    std::thread waker([&] {
        // The flag goes up before the wake, so a main thread that wakes finds it set.
        done = true;
        linux_rt::wake_main();
    });
    std::thread watchdog([&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Turns a hang into a failure: the slice below is an hour, but after 60 seconds without a
        // return this thread aborts the program.
        while (!returned && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!returned) {
            std::fprintf(stderr, "run_main_queue_for did not return after its done flag was set\n");
            std::abort();
        }
    });
    linux_rt::run_main_queue_for(std::chrono::hours(1), &done);
    // Must come before the joins, or the watchdog would run to its deadline and abort.
    returned = true;
    waker.join();
    watchdog.join();
    EXPECT_TRUE(done);
}

TEST(LinuxRt, AWaitOnADoneFlagStillRunsQueuedMainWork) {
    linux_rt::set_main_thread();
    // Already set when the wait begins, yet the queued work has to run before the wait ends.
    std::atomic<bool> done{true};
    bool ran = false;
    linux_rt::post_main([&] { ran = true; });
    linux_rt::run_main_queue_for(std::chrono::hours(1), &done);
    EXPECT_TRUE(ran);
}

TEST(LinuxRt, RunOffMainOffTheMainThreadRunsInline) {
    linux_rt::set_main_thread();
    std::thread([] {
        auto self = std::this_thread::get_id();
        EXPECT_EQ(linux_rt::run_off_main([] { return std::this_thread::get_id(); }), self);
    }).join();
}

TEST(LinuxRtDeathTest, WorkThatEndsWithoutAResultStopsTheProgram) {
    linux_rt::set_main_thread();
    // The statement runs in a child process, which must die with this text on its error stream;
    // the child names its own main thread first.
    EXPECT_DEATH(
        {
            linux_rt::set_main_thread();
            linux_rt::run_off_main([]() -> int { throw std::runtime_error("boom"); });
        },
        "writer thread ended without a result");
}
