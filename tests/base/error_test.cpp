/*
 * Checks how an error gathers context on its way up through early returns, and how it then prints
 * as a single message, a one-line chain and a multi-line report. The helpers before the tests fail
 * at the bottom of a call chain and let each caller add its own context, which the tests then read
 * from the outermost message down to the root.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace virodada {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return failf("not a digit: {}", c);
    return c - '0';
}

Result<int> sum_digits(std::string_view s) {
    int total = 0;
    // The context quotes the whole input, not the failing character: "12x" adds 1 and 2, fails on
    // x and drops the total of 3.
    for (char c : s) total += TRY_CTX(parse_digit(c), "read {:?}", std::string(s));
    return total;
}

Result<void> open_missing() { return fail_errno(ENOENT); }

Result<void> outer() {
    TRY_CTX(open_missing(), "read settings");
    return {};
}

TEST(Error, ChainFormsAndReport) {
    auto r = sum_digits("12x");
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt::format("{}", r.error()), "read \"12x\"");
    EXPECT_EQ(fmt::format("{:#}", r.error()), "read \"12x\": not a digit: x");
    EXPECT_EQ(r.error().report(), "Error: read \"12x\"\n\nCaused by:\n    not a digit: x\n");

    Error three("root");
    three.add_context("middle").add_context("top");
    EXPECT_EQ(three.report(), "Error: top\n\nCaused by:\n    0: middle\n    1: root\n");
    EXPECT_EQ(Error("alone").report(), "Error: alone\n");
    EXPECT_EQ((std::vector<std::string>{"top", "middle", "root"}), three.chain());
}

TEST(Error, SuccessPassesThroughTry) {
    auto r = sum_digits("123");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 6);
}

TEST(Error, OsCodeSurvivesContext) {
    auto r = outer();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_not_found());
    EXPECT_EQ(r.error().os_code(), ENOENT);
    EXPECT_EQ(fmt::format("{:#}", r.error()), "read settings: No such file or directory");
    EXPECT_FALSE(Error("plain").is_not_found());
}

TEST(Error, KindTagsAnError) {
    Error e = Error("model busy").with_kind("unavailable");
    EXPECT_EQ(e.kind(), "unavailable");
    e.add_context("title");
    EXPECT_EQ(e.kind(), "unavailable");
}

}  // namespace
}  // namespace virodada
