// The presence protocol: both writers' forms, tag-first decoding of both
// families, and serve's reader of its input over a real pipe.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/sys/sys.hpp"
#include "presence/presence.hpp"

namespace {

using namespace virodada::presence;
namespace h = host_to_remote;
namespace s = serve_to_host;

// Both writers are pinned to exact text because their styles differ. The host form keeps the order
// of the struct's fields and prints a float briefly, 0.8f as 0.8. The serve form sorts its keys,
// so "encoder" comes before "event", and prints a float widened to double, 0.1f as
// 0.10000000149011612 and a whole 1 as 1.0.
TEST(PresenceWriters, HostAndServeForms) {
    struct Case {
        HostToRemote host;
        std::string text;
    } host_cases[] = {
        {h::Presence{Bubble{0.8f, 0.05f, 0.12f}, false},
         R"({"event":"presence","bubble":{"x":0.8,"y":0.05,"side":0.12},"paused":false})"},
        {h::Presence{std::nullopt, true}, R"({"event":"presence","bubble":null,"paused":true})"},
        {h::Bye{}, R"({"event":"bye"})"},
        {h::Bubble{12}, R"({"event":"bubble","bytes":12})"},
        {h::Hello{"virodada-presence/v1", "Desk \"Mac\"", "Display 1"},
         R"({"event":"hello","protocol":"virodada-presence/v1","host":"Desk \"Mac\"","display_label":"Display 1"})"},
    };
    for (const auto& c : host_cases) {
        EXPECT_EQ(host_form(c.host), c.text);
        auto back = decode_host_to_remote(c.text);
        ASSERT_EQ(back.status, Decoded<HostToRemote>::Status::Event) << c.text;
        // Equality after the round trip means the short decimals must read back to the very same
        // float, and the quotes escaped in the host name must come back unescaped.
        EXPECT_EQ(*back.event, c.host);
    }
    struct ServeCase {
        ServeToHost event;
        std::string text;
    } serve_cases[] = {
        {s::Started{1920, 1080, 30, "libx264"},
         R"({"encoder":"libx264","event":"started","fps":30,"height":1080,"width":1920})"},
        {s::BubbleRect{0.1f, 0.5f, 0.25f, 1}, R"({"event":"bubble-rect","h":1.0,"w":0.25,"x":0.10000000149011612,"y":0.5})"},
        {s::Error{"boom"}, R"({"event":"error","message":"boom"})"},
        {s::NeedsGrant{"ask"}, R"({"event":"needs-grant","message":"ask"})"},
        {s::PresenceHello{"virodada-presence/v1", {"boundary", "bubble"}},
         R"({"event":"presence-hello","features":["boundary","bubble"],"protocol":"virodada-presence/v1"})"},
    };
    for (const auto& c : serve_cases) {
        EXPECT_EQ(serve_form(c.event), c.text);
        // The result has two layers, an error outside and an optional event inside, so both are
        // checked before the double dereference.
        auto back = parse_serve_to_host_line(c.text);
        ASSERT_TRUE(back && *back) << c.text;
        EXPECT_EQ(**back, c.event);
    }
}

// The tag is judged before the other fields: a complete "started" line is Unknown to the host
// decoder, not Malformed, because the tag belongs to the other family. Once the tag is known, a
// missing or mistyped field or a repeated key is Malformed, while an extra key or a different key
// order is accepted. A bubble may be left out of a presence line, but "paused" may not.
TEST(PresenceDecoding, TagFirstRules) {
    using S = Decoded<HostToRemote>::Status;
    // Byte counts must be written as integers, so 12.0 fails although its value is whole.
    // 18446744073709551615 is the largest 64-bit unsigned value and still decodes: the size limit
    // for images is applied by the reader, not here.
    struct Case {
        std::string line;
        S status;
    } cases[] = {
        {R"({"event":"presence","paused":false})", S::Event},
        {R"({"event":"presence","bubble":null})", S::Malformed},
        {R"({"paused":true,"event":"presence","bubble":{"x":1,"y":0,"side":0.5}})", S::Event},
        {R"({"event":"hello","protocol":"p","host":"h","display_label":"d","extra":[1]})", S::Event},
        {R"({"event":"started","width":1,"height":1,"fps":1,"encoder":"x"})", S::Unknown},
        {R"({"event":"nonsense"})", S::Unknown},
        {R"({"event":"bubble","bytes":-1})", S::Malformed},
        {R"({"event":"bubble","bytes":12.0})", S::Malformed},
        {R"({"event":"bubble","bytes":18446744073709551615})", S::Event},
        {R"({"event":"bye","event":"bye"})", S::Malformed},
        {R"({"event":"presence","paused":true,"paused":false})", S::Malformed},
        {R"({"event":"presence","paused":1})", S::Malformed},
        {R"({"event":7})", S::Malformed},
        {R"({"kind":"bye"})", S::Malformed},
        {R"(  {"event":"bye"}  )", S::Event},
        {R"({"event":"bye"} x)", S::Malformed},
        {"[1]", S::Malformed},
        {"   ", S::Malformed},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_host_to_remote(c.line).status, c.status) << c.line;

    using T = Decoded<ServeToHost>::Status;
    // The width 4294967296 is 2^32, one more than an unsigned 32-bit field can hold, and must be
    // refused rather than wrapped to 0. One element of the wrong type spoils the whole feature
    // list.
    struct ServeCase {
        std::string line;
        T status;
    } serve_cases[] = {
        {R"({"event":"bubble-rect","x":null,"y":0,"w":0,"h":0})", T::Malformed},
        {R"({"event":"started","width":4294967296,"height":1,"fps":1,"encoder":"x"})", T::Malformed},
        {R"({"event":"presence","paused":false})", T::Unknown},
        {R"({"event":"presence-hello","protocol":"p","features":["a",1]})", T::Malformed},
    };
    for (const auto& c : serve_cases) EXPECT_EQ(decode_serve_to_host(c.line).status, c.status) << c.line;
}

// Writes `bytes` into a pipe on a thread of its own (a payload is larger
// than a pipe holds) and reads the frames back.
class ReaderOverPipe : public ::testing::Test {
protected:
    // Call this once per test, since assigning to a std::thread that is still joinable ends the
    // process. The thread owns the write end, and closing it is what lets the reader see the end
    // of input.
    void feed(std::string bytes) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_fd_ = fds[0];
        writer_ = std::thread([fd = fds[1], bytes = std::move(bytes)] {
            (void)virodada::sys::write_all(fd, bytes);
            ::close(fd);
        });
        reader_.emplace(read_fd_);
    }
    void TearDown() override {
        // The read end is closed before the join, because a writer blocked on a full pipe would
        // otherwise never return when a test stops reading early. Without a started thread there
        // is no descriptor to close either.
        if (writer_.joinable()) {
            ::close(read_fd_);
            writer_.join();
        }
    }
    // Three outcomes are possible: an error, a frame, or success with an empty optional at the end
    // of input.
    virodada::Result<std::optional<ControlFrame>> next() { return reader_->next_frame(); }

    int read_fd_ = -1;
    std::thread writer_;
    // Optional because it needs the descriptor, which exists only after feed().
    std::optional<HostControlReader> reader_;
};

// The length counts the line feed. Head and tail take 22 and 3 bytes, so line_of(30) holds five
// letters; a total under 25 would wrap the unsigned subtraction. The decoder ignores the extra
// "pad" key, so the result is a valid bye of the wanted size.
std::string line_of(size_t total_with_lf) {
    // {"event":"bye","pad":"…"} padded to the length asked for.
    std::string head = R"({"event":"bye","pad":")", tail = "\"}\n";
    return head + std::string(total_with_lf - head.size() - tail.size(), 'a') + tail;
}

TEST_F(ReaderOverPipe, LineLimitAndBlankLines) {
    // The empty line and the one holding just a carriage return give no result. A line of exactly
    // kMaxLine bytes, line feed included, is the longest accepted.
    feed("\n\r\n" + line_of(kMaxLine) + line_of(kMaxLine + 1) + line_of(kMaxLine + 5) + R"({"event":"bye"})");
    auto first = next();
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE(std::holds_alternative<h::Bye>((*first)->event));
    auto over = next();
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), kLineTooLarge);
    EXPECT_EQ(over.error().kind(), kInvalidData);
    // This error already belongs to the line five bytes over: what remained of the line before it
    // gave no result of its own.
    EXPECT_EQ(next().error().message(), kLineTooLarge);
    // The rest of the long line is read as a line of its own and fails.
    EXPECT_FALSE(next());
    auto last = next();  // without a line feed at the end of input
    ASSERT_TRUE(last && *last);
    EXPECT_TRUE(std::holds_alternative<h::Bye>((*last)->event));
    auto end = next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

TEST_F(ReaderOverPipe, PayloadsAtTheLimitAndEmpty) {
    std::string image(kMaxBubbleBytes, '\x5a');
    // 2097152 must equal kMaxBubbleBytes, so a change to the constant needs a change here. Nothing
    // separates an image from the line after it, so the later frames decode only if exactly the
    // announced bytes were taken, also when that number is 0.
    feed(R"({"event":"bubble","bytes":2097152})"
         "\n" +
         image + R"({"event":"bubble","bytes":0})" "\n" R"({"event":"presence","paused":true})" "\n");
    auto big = next();
    ASSERT_TRUE(big && *big);
    EXPECT_EQ((*big)->payload.size(), kMaxBubbleBytes);
    EXPECT_EQ((*big)->payload.back(), 0x5a);
    auto empty = next();
    ASSERT_TRUE(empty && *empty);
    EXPECT_TRUE((*empty)->payload.empty());
    auto after = next();
    ASSERT_TRUE(after && *after);
    EXPECT_EQ(std::get<h::Presence>((*after)->event).paused, true);
}

// An image announced larger than allowed is refused and its bytes skipped,
// so lines hidden inside it are never taken for events.
TEST_F(ReaderOverPipe, OversizedImageIsSkippedWhole) {
    std::string bye = R"({"event":"bye"})" "\n";
    std::string payload;
    while (payload.size() + bye.size() <= kMaxBubbleBytes + 1) payload += bye;
    payload.resize(kMaxBubbleBytes + 1, '\n');
    feed(R"({"event":"bubble","bytes":2097153})" "\n" + payload + R"({"event":"presence","paused":false})" "\n");
    auto refused = next();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kImageTooLarge);
    auto after = next();
    // A Bye here would mean that image bytes had been read as lines.
    ASSERT_TRUE(after && *after);
    EXPECT_TRUE(std::holds_alternative<h::Presence>((*after)->event));
}

TEST_F(ReaderOverPipe, PayloadEndingEarly) {
    // Only 5 of the 100 announced bytes arrive before the pipe closes. That must be an error, not
    // the normal end of input.
    feed(R"({"event":"bubble","bytes":100})" "\n" "short");
    auto r = next();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kPayloadEndedEarly);
    EXPECT_EQ(r.error().kind(), kUnexpectedEof);
}

// An Unknown tag yields neither frame nor error, so the first result comes from the second line.
// Two spaces do not count as a blank line, and reading goes on after the error.
TEST_F(ReaderOverPipe, OtherFamilysTagsAreSkipped) {
    feed(serve_form(s::Started{2, 2, 1, "x"}) + "\n" + "  \n" + R"({"event":"bye"})" "\n");
    auto spaces = next();  // the started line is skipped; spaces are malformed
    ASSERT_FALSE(spaces);
    EXPECT_EQ(spaces.error().kind(), kInvalidData);
    auto bye = next();
    ASSERT_TRUE(bye && *bye);
}

}  // namespace
