/*
 * Exercises a registry that runs callables in the background and counts as drained once none is
 * left. Tasks block on a promise held by the test, so "still running" is certain and not a matter
 * of timing. Drained is polled with a deadline, because a task's handle may report the end before
 * the registry does.
 */
#include "bubble/cleanup/cleanup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <stdexcept>

#include "testing/wait.hpp"

namespace {

using virodada::bubble::cleanup::CleanupTasks;

TEST(CleanupTasks, AFreshRegistryIsDrained) { EXPECT_TRUE(CleanupTasks::isolated().is_drained()); }

TEST(CleanupTasks, ARunningTaskKeepsTheRegistryBusyUntilItEnds) {
    CleanupTasks r = CleanupTasks::isolated();
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto done = r.spawn([] {});
    auto running = r.spawn([gate] { gate.wait(); });
    EXPECT_TRUE(done.wait());
    EXPECT_FALSE(r.is_drained());
    // poll() returns an empty optional at once for a task that has not ended; wait() would block
    // here, as the gate is still closed.
    EXPECT_FALSE(running.poll().has_value());
    release.set_value();
    EXPECT_TRUE(running.wait());
    ASSERT_TRUE(vd_test::wait_until([&] { return r.is_drained(); }, std::chrono::seconds(10)));
}

TEST(CleanupTasks, ATaskThatThrowsIsReportedOnceAndDropped) {
    CleanupTasks r = CleanupTasks::isolated();
    auto failed = r.spawn([] { throw std::runtime_error("boom"); });
    EXPECT_FALSE(failed.wait());
    // Capturing starts after wait() has returned, so the expected line has to come out later,
    // while is_drained() is polled. The exact comparison also fails if the second is_drained()
    // call reports the task again.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(vd_test::wait_until([&] { return r.is_drained(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(r.is_drained());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "virodada: camera/report cleanup panicked\n");
}

TEST(CleanupTasks, IsolatedRegistriesAreApartAndTheDefaultIsOne) {
    CleanupTasks a = CleanupTasks::isolated(), b = CleanupTasks::isolated();
    std::promise<void> release;
    auto gate = release.get_future().share();
    a.spawn([gate] { gate.wait(); });
    EXPECT_TRUE(b.is_drained());
    EXPECT_FALSE(a.is_drained());
    release.set_value();
    ASSERT_TRUE(vd_test::wait_until([&] { return a.is_drained(); }, std::chrono::seconds(10)));

    std::promise<void> release2;
    auto gate2 = release2.get_future().share();
    CleanupTasks::default_registry().spawn([gate2] { gate2.wait(); });
    EXPECT_FALSE(CleanupTasks::default_registry().is_drained()) << "a second call sees the first one's task";
    release2.set_value();
    ASSERT_TRUE(
        vd_test::wait_until([&] { return CleanupTasks::default_registry().is_drained(); }, std::chrono::seconds(10)));
}

// A task still registered when the process returns from main (or when the
// last handle of a registry goes) is waited for, not left to std::terminate.
TEST(CleanupTasksDeathTest, TasksLeftAtExitAreJoinedAndTheProcessExitsCleanly) {
    // The threadsafe style runs the test binary anew for the child instead of continuing in a fork
    // of a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            CleanupTasks::default_registry().spawn([] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
            CleanupTasks::default_registry().spawn([] {});
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(CleanupTasks, DroppingAnIsolatedRegistryWaitsForItsTasks) {
    std::atomic<bool> ran{false};
    {
        // The registry ends with the inner scope while ran is still alive. The task writes ran by
        // reference, so the destructor has to wait for it before the flag is read.
        CleanupTasks r = CleanupTasks::isolated();
        r.spawn([&ran] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ran = true;
        });
    }
    EXPECT_TRUE(ran.load());
}

}  // namespace
