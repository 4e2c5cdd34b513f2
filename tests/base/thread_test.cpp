#include "base/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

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

}  // namespace
}  // namespace virodada
