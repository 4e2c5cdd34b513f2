/*
 * Checks the frame format of the pipe from both ends. Byte strings built by hand go through
 * read_frame, frames sent by write_frame come back through a real pipe, and frames the format
 * forbids must be refused before a byte leaves. The header helper lays out its bytes without
 * calling the writer, so a mistake shared by reader and writer would still show. The last test
 * works one layer up: it runs read_all over the same format and looks at what reaches the queue
 * and how the queue ends.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "libs/virodada-publisher/queue.hpp"
#include "libs/virodada-publisher/reader.hpp"
#include "libs/virodada-stream-pipe/frame.hpp"
#include "libs/virodada-stream-pipe/frame_writer.hpp"

namespace virodada_stream_pipe {
namespace {

// Position and bytes sit behind shared pointers, so copies of the returned function go on from one
// common position. Once the bytes are used up it returns 0, the end of input.
BufferedReader::Source memory(std::string data) {
    auto pos = std::make_shared<size_t>(0);
    auto bytes = std::make_shared<std::string>(std::move(data));
    // Hands out at most 5 bytes per read, to exercise partial reads.
    return [pos, bytes](std::byte* buf, size_t len) -> long {
        size_t n = std::min({len, bytes->size() - *pos, size_t{5}});
        std::memcpy(buf, bytes->data() + *pos, n);
        *pos += n;
        return static_cast<long>(n);
    };
}

// Lays out 1 + 1 + 8 + 4 = 14 bytes, numbers with the most significant byte first: a length of
// 16777217 (0x01000001) becomes 01 00 00 01.
std::string header(uint8_t kind, uint8_t flags, uint64_t pts, uint32_t len) {
    std::string h;
    h.push_back(static_cast<char>(kind));
    h.push_back(static_cast<char>(flags));
    for (int s = 56; s >= 0; s -= 8) h.push_back(static_cast<char>(pts >> s));
    for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<char>(len >> s));
    return h;
}

TEST(FramePipe, ReaderCases) {
    struct Case {
        std::string input;
        ReadResult::Status status;
        // Empty means that no error text is compared.
        std::string error;
    } cases[] = {
        {"", ReadResult::Status::EndOfInput, ""},
        {header(1, 1, 5, 0).substr(0, 7), ReadResult::Status::Error, "stream ended inside a frame"},
        {header(1, 1, 5, 4) + "ab", ReadResult::Status::Error, "stream ended inside a frame"},
        {header(1, 0, 0, 16777217), ReadResult::Status::Error, "frame payload 16777217 exceeds 16777216 bytes"},
        {header(4, 0, 0, 3) + "abc", ReadResult::Status::Error, "end frame carries 3 payload bytes"},
        {header(4, 0, 0, 0) + "trailing", ReadResult::Status::Frame, ""},
        {header(200, 0x82, 7, 2) + "xy", ReadResult::Status::Frame, ""},
    };
    for (const auto& c : cases) {
        // At 5 bytes per read, even a bare 14-byte header takes three reads.
        BufferedReader in(memory(c.input), 8);
        ReadResult r = read_frame(in);
        EXPECT_EQ(r.status, c.status) << c.error;
        if (!c.error.empty()) {
            ASSERT_TRUE(r.error);
            EXPECT_EQ(r.error->text(), c.error);
        }
    }
    // The limit itself is allowed: 16777216 parses without an error, one byte below the refused
    // case above.
    Header h;
    auto bytes = header(1, 0, 0, 16777216);
    EXPECT_FALSE(parse_header(std::span<const std::byte, kHeaderSize>(
                                  reinterpret_cast<const std::byte*>(bytes.data()), kHeaderSize),
                              h));
    EXPECT_EQ(h.length, 16777216u);
}

TEST(FramePipe, WrittenFramesReadBackWithTheirFields) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::vector<Frame> frames;
    for (uint8_t k : {0, 1, 2, 3, 9}) {
        Frame f;
        f.kind = kind_from_byte(k);
        // The raw byte travels beside the kind, so 9 can be told apart after the trip too.
        f.raw_kind = k;
        f.flags = k == 1 ? 0x81 : 0;
        // Eight different bytes, so a swapped or lost byte shows.
        f.pts = 0x0102030405060708ull + k;
        f.payload.assign(k * 3 + 1, std::byte{k});
        frames.push_back(f);
        // The whole test writes only 134 bytes, which the pipe can hold, so writing before anyone
        // reads does not block.
        ASSERT_TRUE(write_frame(p[1], f));
    }
    Frame end;
    end.kind = FrameKind::End;
    ASSERT_TRUE(write_frame(p[1], end));
    // Without this close the last read_frame would block instead of seeing the end of input.
    close(p[1]);
    BufferedReader in([fd = p[0]](std::byte* b, size_t n) { return static_cast<long>(::read(fd, b, n)); }, 64);
    for (const auto& f : frames) {
        ReadResult r = read_frame(in);
        ASSERT_EQ(r.status, ReadResult::Status::Frame);
        EXPECT_EQ(r.frame.kind, f.kind);
        EXPECT_EQ(r.frame.raw_kind, f.raw_kind);
        EXPECT_EQ(r.frame.flags, f.flags);
        EXPECT_EQ(r.frame.pts, f.pts);
        EXPECT_EQ(r.frame.payload, f.payload);
    }
    EXPECT_EQ(read_frame(in).frame.kind, FrameKind::End);
    EXPECT_EQ(read_frame(in).status, ReadResult::Status::EndOfInput);
    close(p[0]);
}

TEST(FramePipe, WriterRefusesWhatTheReaderWouldRefuseWithoutWriting) {
    int p[2];
    // Non-blocking, so the read at the end returns at once from an empty pipe.
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    Frame big;
    big.kind = FrameKind::VideoAccessUnit;
    big.payload.resize(17 * 1024 * 1024);
    auto r = write_frame(p[1], big);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code(), EINVAL);
    EXPECT_EQ(r.error().message(), "frame payload 17825792 exceeds 16777216 bytes");
    Frame end;
    end.kind = FrameKind::End;
    end.payload.resize(2);
    r = write_frame(p[1], end);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "end frame carries 2 payload bytes");
    char c;
    // The write end is still open, so -1 means an empty pipe; a closed one would give 0.
    EXPECT_EQ(read(p[0], &c, 1), -1) << "nothing may have been written";
    close(p[0]);
    close(p[1]);
}

}  // namespace
}  // namespace virodada_stream_pipe

namespace virodada_publisher::reader {
namespace {

TEST(PipeReader, EndFrameStopsReadingAndUnknownKindsAreSkipped) {
    auto counters = std::make_shared<status::Counters>();
    queue::FrameQueue q(counters, std::chrono::seconds(2));
    std::string input;
    auto h = [](uint8_t kind, uint32_t len) {
        std::string s(14, '\0');
        s[0] = static_cast<char>(kind);
        s[13] = static_cast<char>(len);
        return s;
    };
    // The frame of kind 1 after the end frame must not reach the queue.
    input += h(0, 2) + "ab" + h(9, 1) + "x" + h(4, 0) + h(1, 1) + "z";
    auto pos = std::make_shared<size_t>(0);
    virodada_stream_pipe::BufferedReader in(
        [&input, pos](std::byte* b, size_t n) -> long {
            n = std::min(n, input.size() - *pos);
            std::memcpy(b, input.data() + *pos, n);
            *pos += n;
            return static_cast<long>(n);
        },
        kReadBuffer);
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    {
        // The reporter is destroyed at the end of this block, before its descriptor is closed.
        auto reporter = status::Reporter::spawn(devnull, counters, std::make_shared<secret::Redactor>("k"));
        read_all(in, q, reporter.notifier());
    }
    close(devnull);
    auto first = q.pop(std::chrono::nanoseconds(0));
    ASSERT_EQ(first.kind, queue::PopResult::Kind::Frame);
    EXPECT_EQ(first.frame.kind, virodada_stream_pipe::FrameKind::VideoConfig);
    auto second = q.pop(std::chrono::nanoseconds(0));
    ASSERT_EQ(second.kind, queue::PopResult::Kind::Finished);
    EXPECT_EQ(second.end.kind, queue::InputEnd::Kind::EndFrame);
}

}  // namespace
}  // namespace virodada_publisher::reader
