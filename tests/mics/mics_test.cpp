/*
 * Checks which order sort gives microphones and which ids is_default_id takes for the server's
 * default, on fixed input, then that list follows the same order on a live test sound server. That
 * last test is skipped when its environment variables are unset.
 */
#include <gtest/gtest.h>

#include "mics/mics.hpp"

using namespace virodada::mics;

TEST(Mics, DefaultFirstThenNamesByBytes) {
    struct Case {
        const char* name;
        std::vector<Microphone> in;
        std::vector<std::string> want_ids;
    };
    // By bytes 'Z' (0x5A) comes before 'a' (0x61), so Zoom precedes airpods. The two entries named
    // Microphone need a stable sort.
    const Case cases[] = {
        {"default first",
         {{"b", "Built-in Microphone", false}, {"u", "USB Mic", true}, {"a", "AirPods", false}},
         {"u", "a", "b"}},
        {"bytes, not locale", {{"a", "airpods", false}, {"z", "Zoom", false}}, {"z", "a"}},
        {"equal names keep their order",
         {{"x", "Microphone", false}, {"y", "Microphone", false}},
         {"x", "y"}},
        {"none", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        for (auto& m : sort(c.in)) got.push_back(m.id);
        EXPECT_EQ(got, c.want_ids);
    }
}

TEST(Mics, DefaultIdsStandForTheServersDefault) {
    EXPECT_TRUE(is_default_id(""));
    EXPECT_TRUE(is_default_id("default"));
    EXPECT_FALSE(is_default_id("vd_mic"));
}

TEST(Mics, TheTestServersMicrophoneIsListedFirstAndMonitorsAreNot) {
    const char* mic = std::getenv("VIRODADA_TEST_MIC");
    if (!std::getenv("PULSE_SERVER") || !mic) GTEST_SKIP() << "PULSE_SERVER is not set: start the test sound server";
    auto l = list();
    // Stops on an empty list, since l[0] is read next.
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l[0].id, mic);
    EXPECT_TRUE(l[0].is_default);
    EXPECT_EQ(l[0].name, "Test-microphone");
    for (auto& m : l) EXPECT_FALSE(m.id.ends_with(".monitor")) << m.id;
}
