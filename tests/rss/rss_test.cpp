#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "rss/rss.hpp"

using namespace virodada;

TEST(Rss, ReadsThisProcess) {
    auto kib = rss::resident_kib();
    ASSERT_TRUE(kib);
    EXPECT_GT(*kib, 100u);
}

TEST(Rss, SamplerStoppedAtOnceStillGivesThreeValues) {
    auto stop = std::make_shared<std::atomic<bool>>(true);
    rss::Usage u = rss::sampler(stop).join();
    EXPECT_GT(u.start_kib, 0u);
    EXPECT_GE(u.peak_kib, u.start_kib);
    EXPECT_GT(u.last_kib, 0u);
}

TEST(Rss, SamplerSeesGrowthAndEndsByItselfAfterItsLimit) {
    // The growth is measured from before the sampler starts: on a loaded
    // machine its thread may take its first sample after the allocation.
    // The growth can only be seen when the pages were touched before the
    // limit ended the sampler; a starved test thread says so instead of
    // failing on the machine's load.
    const uint64_t before = rss::resident_kib().value_or(0);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const auto limit = std::chrono::milliseconds(1500);
    const auto started = std::chrono::steady_clock::now();
    auto s = rss::sampler(stop, limit);
    std::vector<char> big(64 << 20, 1);  // touched, so resident
    const bool touched_in_time = std::chrono::steady_clock::now() - started < limit;
    rss::Usage u = s.join();  // never stopped: the limit ends it
    if (touched_in_time) {
        EXPECT_GE(u.peak_kib, before + (48u << 10));
    } else {
        std::printf("the allocation ended after the sampler's limit; growth not checked\n");
    }
    EXPECT_GE(u.peak_kib, u.start_kib);
    EXPECT_EQ(big[12345], 1);
}

TEST(Rss, ASamplerLeftWithoutItsStopFlagEndsWhenDropped) {
    // An early return from a take drops the sampler without setting the flag;
    // dropping it must not wait for the time limit.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const auto started = std::chrono::steady_clock::now();
    { auto s = rss::sampler(stop, std::chrono::seconds(600)); }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_TRUE(stop->load());
}
