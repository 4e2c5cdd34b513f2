/*
 * Encodes frame headers and reads frames back from a byte source. Both directions go through the
 * same check, so header() refuses what parse_header() refuses. read_frame() takes the header
 * through the BufferedReader, validates it, and only then sizes and reads the payload. The reader
 * must stay the same object from frame to frame, because it may already hold bytes of the next
 * one.
 */
#include "libs/virodada-stream-pipe/frame.hpp"

#include "base/big_endian.hpp"

#include <cerrno>
#include <cstring>

namespace virodada_stream_pipe {

FrameKind kind_from_byte(uint8_t b) {
    // Byte 4 is still End; 5 and above become Unknown.
    return b <= 4 ? static_cast<FrameKind>(b) : FrameKind::Unknown;
}

std::string FrameError::text() const {
    switch (kind) {
        case Kind::TooLarge:
            return "frame payload " + std::to_string(length) + " exceeds " +
                   std::to_string(kMaxPayload) + " bytes";
        case Kind::EndWithPayload:
            return "end frame carries " + std::to_string(length) + " payload bytes";
        case Kind::Truncated:
            return "stream ended inside a frame";
        case Kind::Io:
            return "pipe read: " + io_text;
    }
    return "pipe read: unknown error";
}

namespace {
std::optional<FrameError> check(FrameKind kind, uint64_t length) {
    // The limit is inclusive: 16777216 bytes pass, 16777217 do not.
    if (length > kMaxPayload) return FrameError{FrameError::Kind::TooLarge, length};
    if (kind == FrameKind::End && length != 0) {
        return FrameError{FrameError::Kind::EndWithPayload, length};
    }
    return std::nullopt;
}

// Fills from the last byte backwards, so v = 0x0102 with n = 4 gives 00 00 01 02.
void put_be(std::byte* p, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
        p[i] = static_cast<std::byte>(v & 0xff);
        v >>= 8;
    }
}

FrameError io_error(long neg_errno) {
    // Sources report failures as -errno, so -5 becomes code 5 again.
    int code = static_cast<int>(-neg_errno);
    return FrameError{FrameError::Kind::Io, 0, std::strerror(code), code};
}
}  // namespace

std::optional<FrameError> Frame::header(std::array<std::byte, kHeaderSize>& out) const {
    if (auto e = check(kind, payload.size())) return e;
    // An unknown kind is written with its original byte, so a frame that was read and passed on
    // keeps it.
    uint8_t kb = kind == FrameKind::Unknown ? raw_kind : static_cast<uint8_t>(kind);
    out[0] = static_cast<std::byte>(kb);
    out[1] = static_cast<std::byte>(flags);
    put_be(out.data() + 2, pts, 8);
    // The time takes bytes 2 to 9 and the length bytes 10 to 13; the check above ensures that the
    // size fits four bytes.
    put_be(out.data() + 10, payload.size(), 4);
    return std::nullopt;
}

std::optional<FrameError> parse_header(std::span<const std::byte, kHeaderSize> b, Header& out) {
    out.raw_kind = static_cast<uint8_t>(b[0]);
    out.kind = kind_from_byte(out.raw_kind);
    out.flags = static_cast<uint8_t>(b[1]);
    out.pts = virodada::read_big_endian(b.data() + 2, 8);
    uint64_t length = virodada::read_big_endian(b.data() + 10, 4);
    // On an error out.length is left unset, while the other fields are already filled.
    if (auto e = check(out.kind, length)) return e;
    out.length = static_cast<uint32_t>(length);
    return std::nullopt;
}

BufferedReader::BufferedReader(Source source, size_t capacity)
    : source_(std::move(source)), buf_(capacity == 0 ? 1 : capacity) {}

// Overwrites the buffer from its start, so it may be called only once pos_ has reached end_. End
// of input and errors leave both positions alone.
long BufferedReader::fill() {
    for (;;) {
        long n = source_(buf_.data(), buf_.size());
        if (n == -EINTR) continue;
        if (n > 0) {
            pos_ = 0;
            end_ = static_cast<size_t>(n);
        }
        return n;
    }
}

// Loops because a source may return less than asked. With 10 bytes buffered and 14 wanted, it
// copies 10, refills and copies 4. An error hides how many bytes were already placed.
long BufferedReader::read_exact(std::span<std::byte> out) {
    size_t done = 0;
    while (done < out.size()) {
        if (pos_ == end_) {
            size_t want = out.size() - done;
            // Large payloads go straight into their own buffer.
            if (want >= buf_.size()) {
                long n = source_(out.data() + done, want);
                if (n == -EINTR) continue;
                if (n < 0) return n;
                if (n == 0) return static_cast<long>(done);
                done += static_cast<size_t>(n);
                continue;
            }
            long n = fill();
            if (n < 0) return n;
            if (n == 0) return static_cast<long>(done);
        }
        size_t take = std::min(end_ - pos_, out.size() - done);
        std::memcpy(out.data() + done, buf_.data() + pos_, take);
        pos_ += take;
        done += take;
    }
    return static_cast<long>(done);
}

ReadResult read_frame(BufferedReader& in) {
    ReadResult r{ReadResult::Status::Error, {}, std::nullopt};
    std::array<std::byte, kHeaderSize> hb;
    long n = in.read_exact(hb);
    if (n < 0) {
        r.error = io_error(n);
        return r;
    }
    // No byte at all means that the input ended between frames; 1 to 13 bytes mean that it ended
    // inside a header.
    if (n == 0) {
        r.status = ReadResult::Status::EndOfInput;
        return r;
    }
    if (static_cast<size_t>(n) < kHeaderSize) {
        r.error = FrameError{FrameError::Kind::Truncated};
        return r;
    }
    Header h;
    if (auto e = parse_header(hb, h)) {
        r.error = std::move(e);
        return r;
    }
    r.frame.kind = h.kind;
    r.frame.raw_kind = h.raw_kind;
    r.frame.flags = h.flags;
    r.frame.pts = h.pts;
    // The length has passed the 16 MiB limit by now, which bounds this allocation. A length of 0
    // makes the next read return 0 without touching the source.
    r.frame.payload.resize(h.length);
    n = in.read_exact(r.frame.payload);
    if (n < 0) {
        r.error = io_error(n);
        return r;
    }
    if (static_cast<size_t>(n) < h.length) {
        r.error = FrameError{FrameError::Kind::Truncated};
        return r;
    }
    r.status = ReadResult::Status::Frame;
    return r;
}

}  // namespace virodada_stream_pipe
