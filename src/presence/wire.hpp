#pragma once
// The presence protocol between a host and the `serve` process on the shared
// computer: JSON lines both ways, plus the raw image bytes that follow a
// `bubble` event. This part uses nothing but the standard library and the
// JSON library, so the fuzzers can build it alone; `presence.hpp` gives the
// program its error values and standard streams.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace virodada::presence {

inline constexpr std::string_view kProtocol = "virodada-presence/v1";
inline constexpr std::string_view kFeatureBoundary = "boundary";
inline constexpr std::string_view kFeatureBubble = "bubble";
// A line counted with its line feed.
inline constexpr size_t kMaxLine = 16384;
inline constexpr uint64_t kMaxBubbleBytes = 2'097'152;
inline constexpr size_t kPayloadPiece = 4096;
inline constexpr size_t kReaderBuffer = 8192;

inline constexpr std::string_view kLineTooLarge = "presence line is too large";
inline constexpr std::string_view kImageTooLarge = "presence image is too large";
inline constexpr std::string_view kPayloadEndedEarly = "presence bubble payload ended early";

// The host's camera bubble: top-left corner and side as fractions of the
// host display's width (x, side) and height (y).
struct Bubble {
    float x = 0, y = 0, side = 0;
    friend bool operator==(const Bubble&, const Bubble&) = default;
};

namespace serve_to_host {
struct Started {
    uint32_t width = 0, height = 0, fps = 0;
    std::string encoder;
    friend bool operator==(const Started&, const Started&) = default;
};
struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};
struct NeedsGrant {
    std::string message;
    friend bool operator==(const NeedsGrant&, const NeedsGrant&) = default;
};
struct PresenceHello {
    std::string protocol;
    std::vector<std::string> features;
    friend bool operator==(const PresenceHello&, const PresenceHello&) = default;
};
// Where serve shows the host's bubble, as fractions of the shared display.
struct BubbleRect {
    float x = 0, y = 0, w = 0, h = 0;
    friend bool operator==(const BubbleRect&, const BubbleRect&) = default;
};
}  // namespace serve_to_host
using ServeToHost = std::variant<serve_to_host::Started, serve_to_host::Error, serve_to_host::NeedsGrant,
                                 serve_to_host::PresenceHello, serve_to_host::BubbleRect>;

namespace host_to_remote {
struct Hello {
    std::string protocol, host, display_label;
    friend bool operator==(const Hello&, const Hello&) = default;
};
struct Presence {
    std::optional<presence::Bubble> bubble;
    bool paused = false;
    friend bool operator==(const Presence&, const Presence&) = default;
};
// A JPEG of `bytes` bytes follows the line.
struct Bubble {
    uint64_t bytes = 0;
    friend bool operator==(const Bubble&, const Bubble&) = default;
};
struct Bye {
    friend bool operator==(const Bye&, const Bye&) = default;
};
}  // namespace host_to_remote
using HostToRemote =
    std::variant<host_to_remote::Hello, host_to_remote::Presence, host_to_remote::Bubble, host_to_remote::Bye>;

// The host's form: compact, `event` first, fields in declaration order,
// floats as the shortest text of the 32-bit value. No line feed.
std::string host_form(const HostToRemote& event);
// Serve's form: compact, keys in ascending byte order, floats widened to 64
// bits. No line feed.
std::string serve_form(const ServeToHost& event);

// Tag-first decoding of one line (surrounding white space allowed).
template <class T>
struct Decoded {
    enum class Status { Event, Unknown, Malformed };
    Status status = Status::Malformed;
    std::optional<T> event;
    std::string error;  // the JSON reader's message, for Malformed
};
Decoded<ServeToHost> decode_serve_to_host(std::string_view line);
Decoded<HostToRemote> decode_host_to_remote(std::string_view line);

struct ControlFrame {
    HostToRemote event;
    std::vector<uint8_t> payload;  // the bytes after a `bubble` line
};

struct ReadOutcome {
    enum class Status { Frame, End, Error };
    enum class Kind { Io, InvalidData, UnexpectedEof };
    Status status = Status::End;
    Kind kind = Kind::Io;
    std::string message;
    int os_code = 0;  // errno of an Io failure
};

// Serve's reader of the host's events. `read` fills up to `len` bytes and
// returns how many (0 at the end of input) or -1 with errno set.
class ControlReader {
public:
    using ReadFn = std::function<long(char* buf, size_t len)>;
    explicit ControlReader(ReadFn read, size_t buffer = kReaderBuffer);

    ReadOutcome next_frame(ControlFrame& out);

private:
    // Up to `len` bytes, buffered ones first; 0 at the end, -1 on failure.
    long take(char* dst, size_t len);
    bool fill();

    ReadFn read_;
    std::vector<char> buf_;
    size_t pos_ = 0, end_ = 0;
    int error_ = 0;
    std::string line_;
};

}  // namespace virodada::presence
