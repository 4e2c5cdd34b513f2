#pragma once
// The frame pipe: a stream of frames, each a 14-byte header (kind, flags,
// presentation time in ns, payload length, big-endian) and the payload.
// See docs/frame-pipe.md. This header depends on the standard library only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace virodada_stream_pipe {

enum class FrameKind : uint8_t {
    VideoConfig = 0,
    VideoAccessUnit = 1,
    AudioConfig = 2,
    AudioFrame = 3,
    End = 4,
    Unknown = 255,  // any byte from 5 on; the raw byte is kept beside it
};

inline constexpr size_t kHeaderSize = 14;
inline constexpr uint32_t kMaxPayload = 16 * 1024 * 1024;
inline constexpr uint8_t kFlagKeyframe = 0x01;

FrameKind kind_from_byte(uint8_t b);

struct FrameError {
    enum class Kind { TooLarge, EndWithPayload, Truncated, Io };
    Kind kind;
    uint64_t length = 0;    // TooLarge, EndWithPayload
    std::string io_text;    // Io
    int os_code = 0;        // Io

    std::string text() const;
};

struct Frame {
    FrameKind kind = FrameKind::Unknown;
    uint8_t raw_kind = 0;
    uint8_t flags = 0;
    uint64_t pts = 0;  // nanoseconds on the application's stream clock
    std::vector<std::byte> payload;

    bool keyframe() const { return (flags & kFlagKeyframe) != 0; }
    // The 14 header bytes, or the error the reader would report for them.
    std::optional<FrameError> header(std::array<std::byte, kHeaderSize>& out) const;
};

struct Header {
    FrameKind kind;
    uint8_t raw_kind;
    uint8_t flags;
    uint64_t pts;
    uint32_t length;
};

// Too large is checked before an end frame with payload.
std::optional<FrameError> parse_header(std::span<const std::byte, kHeaderSize> bytes, Header& out);

// A buffered reader over any byte source. The source returns the number of
// bytes read, 0 at end of input, or -errno; EINTR is retried here.
class BufferedReader {
public:
    using Source = std::function<long(std::byte* buf, size_t len)>;
    BufferedReader(Source source, size_t capacity);

    // Fills `out` completely. Returns the number of bytes placed before end
    // of input (== out.size() on success), or -errno.
    long read_exact(std::span<std::byte> out);

private:
    long fill();
    Source source_;
    std::vector<std::byte> buf_;
    size_t pos_ = 0;
    size_t end_ = 0;
};

struct ReadResult {
    enum class Status { Frame, EndOfInput, Error };
    Status status;
    Frame frame;
    std::optional<FrameError> error;
};

ReadResult read_frame(BufferedReader& in);

}  // namespace virodada_stream_pipe
