// Every test binary checks, before its cases run, that CTest knows all of
// them: CTest's list of a binary's cases may come from a read of its sources
// (cmake/test_cases.cmake), which passes the count it found. A case that the
// read missed would otherwise never run, and one it invented would pass by
// running nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class CaseCount : public ::testing::Environment {
public:
    void SetUp() override {
        const char* expected = std::getenv("VD_TEST_CASE_COUNT");
        if (!expected || !*expected) return;
        const int held = ::testing::UnitTest::GetInstance()->total_test_count();
        if (std::to_string(held) == expected) return;
        // Ended here, before any case runs: a failure recorded in the set-up
        // marks the cases skipped, which CTest would count as skipped too.
        std::fprintf(stderr,
                     "this binary holds %d cases, but the read of its sources found %s: give each case the plain "
                     "form TEST(Suite, Name) or TEST_F(Suite, Name) on a line of its own, in a source of the test "
                     "(cmake/test_cases.cmake)\n",
                     held, expected);
        std::exit(1);
    }
};

// Registered as the binary starts, before main runs the cases.
[[maybe_unused]] ::testing::Environment* const kCaseCount = ::testing::AddGlobalTestEnvironment(new CaseCount);

}  // namespace
