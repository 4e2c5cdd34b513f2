/*
 * Checks the publisher's command line parser as a plain function from a list of strings to one of
 * three results: parsed arguments, a refusal with its text, or a request for help. Two tables
 * cover the accepted and the refused forms, and the refusal texts are compared word for word.
 * Arguments are taken from left to right, which decides whether help or a refusal wins.
 */
#include <gtest/gtest.h>

#include "libs/virodada-publisher/args.hpp"

namespace virodada_publisher::args {
namespace {

// A value may follow "=" or be the next argument, and the split is at the first "=", so
// "--url=a=b" gives "a=b". A repeated option keeps its last value. An empty value counts as given:
// "--ca-file=" yields an empty string, not an absent one. The queue defaults to 2000 ms, and both
// ends of its range, 100 and 60000, are accepted.
TEST(Args, AcceptedCommandLines) {
    struct Case {
        std::vector<std::string> argv;
        std::string url;
        int32_t fd;
        long queue_ms;
        std::optional<long> give_up;
        std::optional<std::string> ca;
    } cases[] = {
        {{"--url=rtmp://h/app", "--key-from-fd=3"}, "rtmp://h/app", 3, 2000, {}, {}},
        {{"--url", "rtmp://h/app", "--key-from-fd", "+4"}, "rtmp://h/app", 4, 2000, {}, {}},
        {{"--key-from-fd", "-1", "--url", "a", "--url", "b"}, "b", -1, 2000, {}, {}},
        {{"--url=", "--key-from-fd=3", "--max-queue-ms=100"}, "", 3, 100, {}, {}},
        {{"--url=x", "--key-from-fd=3", "--max-queue-ms", "60000", "--give-up-after", "5", "--ca-file=", }, "x", 3,
         60000, 5, ""},
        {{"--url=a=b", "--key-from-fd=3"}, "a=b", 3, 2000, {}, {}},
    };
    for (const auto& c : cases) {
        auto p = parse(c.argv);
        auto* a = std::get_if<Args>(&p);
        ASSERT_TRUE(a) << ::testing::PrintToString(c.argv) << std::get<Refusal>(p).text;
        EXPECT_EQ(a->url, c.url);
        EXPECT_EQ(a->key_from_fd, c.fd);
        EXPECT_EQ(a->max_queue.count(), c.queue_ms);
        EXPECT_EQ(a->give_up_after ? std::optional<long>(a->give_up_after->count()) : std::nullopt, c.give_up);
        EXPECT_EQ(a->ca_file, c.ca);
    }
}

// 99999999999 does not fit the 32-bit descriptor and gets the same text as a missing number. Help
// takes no value, so "-h=1" is an unknown argument.
TEST(Args, RefusalsAndHelp) {
    struct Case {
        std::vector<std::string> argv;
        std::string text;
    } cases[] = {
        {{"-h=1"}, "unknown argument (see --help)"},
        {{"--bogus"}, "unknown argument (see --help)"},
        {{"--url", "\xff"}, "arguments must be valid UTF-8"},
        {{"\xfe"}, "arguments must be valid UTF-8"},
        {{"--key-from-fd", "3"}, "missing --url"},
        {{"--url", "x"}, "missing --key-from-fd"},
        {{"--url", "x", "--key-from-fd"}, "--key-from-fd needs a descriptor number"},
        {{"--url", "x", "--key-from-fd", "99999999999"}, "--key-from-fd needs a descriptor number"},
        {{"--url", "x", "--key-from-fd", "3", "--max-queue-ms", "-5"}, "--max-queue-ms must be 100 to 60000"},
        {{"--url", "x", "--key-from-fd", "3", "--give-up-after"}, "--give-up-after needs seconds"},
        {{"--url", "x", "--key-from-fd", "3", "--give-up-after", "x"}, "--give-up-after must be a positive number"},
        {{"--url", "x", "--key-from-fd", "3", "--ca-file"}, "--ca-file needs a path"},
    };
    for (const auto& c : cases) {
        auto p = parse(c.argv);
        auto* r = std::get_if<Refusal>(&p);
        ASSERT_TRUE(r) << ::testing::PrintToString(c.argv);
        EXPECT_EQ(r->text, c.text);
    }
    // Parsing stops at help, before any later refusal.
    EXPECT_TRUE(std::holds_alternative<Help>(parse({"-h", "--bogus"})));
    // Help also wins over the missing --key-from-fd, so required options are checked after the
    // scan.
    EXPECT_TRUE(std::holds_alternative<Help>(parse({"--url", "x", "--help"})));
    EXPECT_TRUE(std::holds_alternative<Refusal>(parse({"--bogus", "--help"})));
}

}  // namespace
}  // namespace virodada_publisher::args
