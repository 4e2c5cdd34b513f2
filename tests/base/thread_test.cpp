#include "base/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <stdexcept>

namespace virodada {
namespace {

TEST(Thread, ShortNamesFitTheKernelLimit) {
    struct Case {
        const char* full;
        const char* os;
    } cases[] = {
        {"virodada-session", "vd-session"},
        {"virodada-stream-writer", "vd-stream-write"},
        {"pipe-reader", "pipe-reader"},
        {"a-very-long-thread-name", "a-very-long-thr"},
    };
    for (const auto& c : cases) EXPECT_EQ(short_thread_name(c.full), c.os) << c.full;
}

TEST(Thread, NamedThreadKeepsFullNameAndContainsExceptions) {
    std::string seen_full, seen_os;
    auto t = spawn_named("virodada-session", [&] {
        seen_full = current_thread_name();
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        seen_os = buf;
        throw std::runtime_error("boom");
    });
    t.join();
    EXPECT_EQ(seen_full, "virodada-session");
    EXPECT_EQ(seen_os, "vd-session");
}

// A thread nobody waits for has ended, its work and its thread-local
// objects (where libraries such as libcrypto keep per-thread state) gone,
// once the program has joined what is left: an exit that follows cannot
// race it.
std::atomic<bool> g_unwaited_end_done{false};
struct SlowThreadEnd {
    ~SlowThreadEnd() {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        g_unwaited_end_done = true;
    }
};

TEST(Thread, UnwaitedThreadsHaveEndedOnceJoined) {
    g_unwaited_end_done = false;
    auto held = std::make_shared<int>(1);
    spawn_unwaited("virodada-test-unwaited", [kept = held] {
        thread_local SlowThreadEnd at_end;
        (void)at_end;
        (void)kept;
    });
    // One that fails is contained and joined as well.
    spawn_unwaited("virodada-test-unwaited", [] { throw std::runtime_error("boom"); });
    join_unwaited_threads();
    EXPECT_TRUE(g_unwaited_end_done);
    EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace virodada

// A thread raises itself where it may; without the right to, it is told why
// and keeps the priority it had. Run in a child: it changes its own
// priority, and gives up root for the refused case.
TEST(ThreadPriorityDeathTest, RaisesTheCallingThreadOrSaysWhyNot) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto tid = id_t(::syscall(SYS_gettid));
            if (::setpriority(PRIO_PROCESS, tid, 10) != 0) std::_Exit(10);
            // With the right to (root here), down by the steps asked.
            if (::geteuid() == 0) {
                if (!virodada::raise_current_thread_priority(5)) std::_Exit(11);
                if (::getpriority(PRIO_PROCESS, tid) != 5) std::_Exit(12);
                if (::setpriority(PRIO_PROCESS, tid, 10) != 0) std::_Exit(13);
                if (::setuid(65534) != 0) std::_Exit(14);
            }
            // Without it, and with a nice limit that allows nothing, refused.
            rlimit none{};
            if (::setrlimit(RLIMIT_NICE, &none) != 0) std::_Exit(15);
            if (virodada::raise_current_thread_priority(5)) std::_Exit(16);
            if (::getpriority(PRIO_PROCESS, tid) != 10) std::_Exit(17);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}
