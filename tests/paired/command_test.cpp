// The requests a host sends a paired computer and the channel's greeting:
// what is read, what is refused with which words, and what is written.
#include <gtest/gtest.h>

#include "paired/command.hpp"

namespace {

namespace pc = virodada::paired_command;
using virodada::paired::Hello;

// Rows with a request must read to exactly that value, and rows without one must fail. The
// accepted rows show how loose the reader is: white space around the object is ignored, members
// may come in a different order, and a missing max_size reads the same as null.
TEST(PairedRequest, ReadingTable) {
    struct Case {
        const char* text;
        std::optional<pc::Request> request;
        // Left out when a row expects a request. Where a row expects failure but gives no message,
        // only the failure is checked, so the wording for broken JSON or a non-object is not
        // pinned here.
        const char* error = "";
    };
    // The number rows sit on type limits. An fps of 4294967296 is 2^32, one more than an unsigned
    // 32-bit integer holds, and a display of -1 has no unsigned value. In both the message names
    // the field and the width it needs. A max_size needs exactly two numbers, so lists of one and
    // of three are refused alike. A repeated member is an error too, not a case of the last one
    // winning.
    const Case cases[] = {
        {R"({"operation":"list"})", pc::List{}},
        {R"( {"operation":"list"} )" "\n", pc::List{}},
        {R"({"operation":"stream","display":64,"fps":60,"max_size":null})", pc::Stream{64, 60, std::nullopt}},
        {R"({"operation":"stream","display":0,"fps":30})", pc::Stream{0, 30, std::nullopt}},
        {R"({"fps":30,"max_size":[64,8192],"display":2,"operation":"stream"})", pc::Stream{2, 30, std::pair{64u, 8192u}}},
        // Ranges are the shared computer's to check.
        {R"({"operation":"stream","display":65,"fps":0})", pc::Stream{65, 0, std::nullopt}},
        {R"({"operation":"stream","display":0,"fps":30,"max_size":null,"extra":1})", std::nullopt,
         "unknown field `extra`, expected one of `display`, `fps`, `max_size`"},
        {R"({"operation":"record"})", std::nullopt, "unknown variant `record`, expected `list` or `stream`"},
        {R"({"display":0,"fps":30})", std::nullopt, "missing field `operation`"},
        {R"({"operation":"stream","fps":30})", std::nullopt, "missing field `display`"},
        {R"({"operation":"stream","display":0})", std::nullopt, "missing field `fps`"},
        {R"({"operation":"stream","display":0,"fps":4294967296})", std::nullopt,
         "invalid type for `fps`: expected an unsigned 32-bit integer"},
        {R"({"operation":"stream","display":-1,"fps":30})", std::nullopt,
         "invalid type for `display`: expected an unsigned 64-bit integer"},
        {R"({"operation":"stream","display":0,"fps":30,"max_size":[1920]})", std::nullopt,
         "invalid type for `max_size`: expected null or two unsigned 32-bit integers"},
        {R"({"operation":"stream","display":0,"fps":30,"max_size":[1920,1080,1]})", std::nullopt,
         "invalid type for `max_size`: expected null or two unsigned 32-bit integers"},
        {R"({"operation":"list"}x)", std::nullopt, ""},
        {R"({"operation":"list","operation":"stream"})", std::nullopt, "duplicate field `operation`"},
        {R"(["list"])", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto r = pc::read_request(c.text);
        if (c.request) {
            // An assertion that ends the test, because the next line dereferences the result and
            // must not do so on an error.
            ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
            EXPECT_EQ(*r, *c.request) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            // The first character tells whether the row has a message. When it has one, the whole
            // text must match, so rewording an error in the reader means changing this table too.
            if (*c.error) EXPECT_EQ(r.error().message(), c.error) << c.text;
        }
    }
}

// The text is compared as a string, so member order and the lack of spaces are part of what is
// checked, although the reader accepts other layouts. A stream without a size still writes
// max_size as null and does not drop the member.
TEST(PairedRequest, WrittenCompactWithMembersInOrder) {
    EXPECT_EQ(pc::write_request(pc::List{}), R"({"operation":"list"})");
    EXPECT_EQ(pc::write_request(pc::Stream{3, 30, std::nullopt}),
              R"({"operation":"stream","display":3,"fps":30,"max_size":null})");
    EXPECT_EQ(pc::write_request(pc::Stream{0, 60, std::pair{1920u, 1080u}}),
              R"({"operation":"stream","display":0,"fps":60,"max_size":[1920,1080]})");
    // The greeting nests the request as an object after the major version, not as a quoted string.
    // The reading table below refuses a string in that place.
    EXPECT_EQ(virodada::paired::write_hello({1, pc::List{}}), R"({"major":1,"request":{"operation":"list"}})");
}

// Both members are required and no others are allowed, but their order is free. A bad request
// inside the greeting fails with the request's own message, as the row with operation record
// shows.
TEST(PairedHello, ReadingTable) {
    struct Case {
        const char* text;
        std::optional<Hello> hello;
        const char* error = "";
    };
    const Case cases[] = {
        {R"({"major":1,"request":{"operation":"list"}})", Hello{1, pc::List{}}},
        // Another major version is read; the shared computer answers it.
        {R"({"request":{"operation":"stream","display":1,"fps":5},"major":2})", Hello{2, pc::Stream{1, 5, std::nullopt}}},
        {R"({"major":1})", std::nullopt, "missing field `request`"},
        {R"({"request":{"operation":"list"}})", std::nullopt, "missing field `major`"},
        {R"({"major":1,"request":{"operation":"list"},"minor":0})", std::nullopt,
         "unknown field `minor`, expected `major` or `request`"},
        {R"({"major":1,"request":{"operation":"record"}})", std::nullopt,
         "unknown variant `record`, expected `list` or `stream`"},
        {R"({"major":1,"request":"list"})", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto r = virodada::paired::read_hello(c.text);
        if (c.hello) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
            EXPECT_EQ(*r, *c.hello) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            // As in the request table, the text is compared only for rows that carry one.
            if (*c.error) EXPECT_EQ(r.error().message(), c.error) << c.text;
        }
    }
}

TEST(PairedRequest, HostCommandRunsThisProgramAsPairedPipe) {
    // 64 characters, passed through unchanged as the value after --peer.
    const std::string identity(64, 'a');
    auto argv = pc::host_command(identity, pc::Stream{1, 30, std::pair{1280u, 720u}});
    ASSERT_TRUE(argv) << argv.error().to_string();
    // Looked up at run time, since the path of the running test program depends on where it was
    // built.
    auto self = pc::own_program();
    ASSERT_TRUE(self);
    // The whole argument list is compared, so order and count matter. The request is a single
    // argument holding the same compact JSON that write_request produces, with the size pair 1280
    // and 720 written as a list.
    EXPECT_EQ(*argv, (std::vector<std::string>{self->string(), "paired-pipe", "--peer", identity, "--request",
                                               R"({"operation":"stream","display":1,"fps":30,"max_size":[1280,720]})"}));
}

}  // namespace
