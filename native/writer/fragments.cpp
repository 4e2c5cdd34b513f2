/*
 * Edits fragmented MPEG-4 files at the box level, at both ends of a recording. At the start,
 * header_with_room_for_length rebuilds the muxer's header in memory with wide, still unset length
 * fields. At the end, state_length finds those fields through read_extent and overwrites them in
 * place, so nothing in the file moves. For a recording that broke off, cut_to_whole_fragments
 * drops the incomplete tail and video_end_us tells how much video is left; cutting comes before
 * stating the length.
 */
#include "native/writer/fragments.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include <fmt/format.h>

#include "base/sys/sys.hpp"
#include "base/big_endian.hpp"
#include "native/core/ffmpeg.hpp"
#include "native/core/mp4_extent.hpp"

namespace virodada::media {

// O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the cut
// cannot land on a link's target.
Result<uint64_t> cut_to_whole_fragments(const std::string& path) {
    sys::Fd fd = TRY(sys::open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    return cut_to_whole_fragments(fd.get());
}

Result<uint64_t> cut_to_whole_fragments(int fd) {
    const struct stat st = TRY(sys::fstat(fd));
    const Mp4Extent extent = TRY(read_extent(fd));
    // A file that already ends on a whole fragment is not truncated. The fsync after it is best
    // effort: its failure does not turn a finished cut into an error.
    if (extent.whole_bytes < uint64_t(st.st_size)) {
        if (::ftruncate(fd, off_t(extent.whole_bytes)) != 0) {
            return std::unexpected(Error::from_errno(errno).add_context("cut the recording to its whole fragments"));
        }
    }
    (void)::fsync(fd);
    return extent.whole_bytes;
}

Result<int64_t> video_end_us(int fd) {
    // The demuxer opens files by name; the descriptor's own name in /proc
    // reaches the same file wherever it was moved.
    return video_end_us(fmt::format("/proc/self/fd/{}", fd));
}

Result<int64_t> video_end_us(const std::string& path) {
    InputPtr in = TRY(open_input(path.c_str()));
    PacketPtr packet = TRY(alloc_packet());
    int64_t end = -1;
    // Any negative result ends the loop, a read error as well as the end of the file, so a damaged
    // tail still gives the end of what could be read.
    while (av_read_frame(in.get(), packet.get()) >= 0) {
        const AVStream* s = in->streams[packet->stream_index];
        if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && packet->pts != AV_NOPTS_VALUE) {
            // The end is the start plus the duration: pts 580 and duration 20 at 1/600 s give
            // 1,000,000 µs. The maximum is kept, so packet order does not matter.
            const int64_t last = packet->pts + std::max<int64_t>(packet->duration, 0);
            end = std::max(end, av_rescale_q(last, s->time_base, AVRational{1, 1'000'000}));
        }
        av_packet_unref(packet.get());
    }
    if (end <= 0) return fail("the recording holds no video");
    return end;
}

namespace {

void put_be(std::string& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += char((value >> (8 * i)) & 0xff);
}

using Boxes = std::vector<std::pair<std::string_view, std::string_view>>;

// The boxes in `data` as type and body; none when one does not end inside
// `data` or takes a size form the muxer's header never has.
std::optional<Boxes> boxes(std::string_view data) {
    Boxes out;
    size_t at = 0;
    while (at < data.size()) {
        if (data.size() - at < 8) return std::nullopt;
        const auto length = uint32_t(read_big_endian(data.data() + at, 4));
        // The lower bound also refuses the special sizes 0 (to the end of the file) and 1 (a
        // 64-bit size follows), and makes sure the loop advances.
        if (length < 8 || length > data.size() - at) return std::nullopt;
        out.emplace_back(data.substr(at + 4, 4), data.substr(at + 8, length - 8));
        at += length;
    }
    return out;
}

std::string box(std::string_view type, std::string_view body) {
    std::string out;
    // The stated length counts the 8 bytes of length and type as well.
    put_be(out, 8 + body.size(), 4);
    out += type;
    out += body;
    return out;
}

// A version-0 full box with the 32-bit words at `words` (offsets in its
// body: the times and the duration) made 64-bit: its version 1.
std::optional<std::string> widened(std::string_view body, std::initializer_list<size_t> words) {
    if (body.size() < 4) return std::nullopt;
    if (body[0] == 1) return std::string(body);
    if (body[0] != 0) return std::nullopt;
    const size_t end = std::max(words) + 4;
    if (body.size() < end) return std::nullopt;
    std::string out = "\x01";
    out += body.substr(1, 3);
    // Four zero bytes in front of a big-endian word widen it without changing its value. For mvhd,
    // three widened words turn a 100-byte body into 112; words not listed are copied as they are.
    for (size_t at = 4; at < end; at += 4) {
        if (std::find(words.begin(), words.end(), at) != words.end()) out += std::string(4, '\0');
        out += body.substr(at, 4);
    }
    out += body.substr(end);
    return out;
}

// Works from the innermost boxes outwards: each child is rebuilt first, so its parent's length is
// taken from the grown content. One unreadable child gives none for the whole tree.
std::optional<std::string> rebuilt(std::string_view type, std::string_view body) {
    std::optional<std::string> inner;
    if (type == "mvhd" || type == "mdhd") {
        inner = widened(body, {4, 8, 16});
    } else if (type == "tkhd") {
        // The duration sits one word later than in mvhd and mdhd, at 20, behind the track's number
        // and a reserved word.
        inner = widened(body, {4, 8, 20});
    } else if (type == "moov" || type == "trak" || type == "mdia" || type == "mvex") {
        auto parts = boxes(body);
        if (!parts) return std::nullopt;
        inner.emplace();
        if (type == "mvex") {
            // Version 1: a 64-bit duration, zero until the file is finished.
            std::string mehd = "\x01";
            mehd += std::string(3 + 8, '\0');
            *inner += box("mehd", mehd);
        }
        for (const auto& [t, b] : *parts) {
            // The new mehd is already in place, so the muxer's own is dropped to keep just one.
            if (type == "mvex" && t == "mehd") continue;
            auto part = rebuilt(t, b);
            if (!part) return std::nullopt;
            *inner += *part;
        }
    } else {
        inner = std::string(body);
    }
    if (!inner) return std::nullopt;
    return box(type, *inner);
}

Result<void> write_field(int fd, Mp4LengthField field, uint64_t value) {
    // A field too narrow for the value is left as it was: unknown, not wrong.
    if (field.bytes == 0 || (field.bytes == 4 && value > UINT32_MAX)) return {};
    std::string bytes;
    put_be(bytes, value, field.bytes);
    for (;;) {
        // pwrite leaves the descriptor's file position alone. An interrupted call is repeated,
        // while a short write is reported as EIO.
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), off_t(field.at));
        if (n == ssize_t(bytes.size())) return {};
        if (n < 0 && errno == EINTR) continue;
        return std::unexpected(Error::from_errno(n < 0 ? errno : EIO).add_context("state the recording's length"));
    }
}

}  // namespace

std::optional<std::string> header_with_room_for_length(std::string_view header) {
    auto top = boxes(header);
    if (!top) return std::nullopt;
    std::string out;
    bool fragmented = false;
    for (const auto& [type, body] : *top) {
        if (type != "moov") {
            out += box(type, body);
            continue;
        }
        auto parts = boxes(body);
        if (!parts) return std::nullopt;
        for (const auto& part : *parts) fragmented = fragmented || part.first == "mvex";
        auto moov = rebuilt(type, body);
        if (!moov) return std::nullopt;
        out += *moov;
    }
    // Without an mvex box the file is not fragmented; on none, Mp4Output::start writes the muxer's
    // header unchanged.
    if (!fragmented) return std::nullopt;
    return out;
}

Result<void> state_length(const std::string& path) {
    sys::Fd fd = TRY(sys::open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    return state_length(fd.get());
}

Result<void> state_length(int fd) {
    const Mp4Extent extent = TRY(read_extent(fd));
    if (!extent.fragmented || extent.movie_timescale == 0) return {};
    uint64_t movie = 0;
    for (const Mp4TrackExtent& t : extent.tracks) {
        // Rounded up, as the muxer states the length of a file without
        // fragments; the reader bounds the end to a year, so this fits.
        using Wide = unsigned __int128;
        // The product can pass 64 bits before the division brings it down again.
        const Wide ticks = Wide(t.end) * extent.movie_timescale;
        // An end of 90,001 at 90,000 a second, in a movie timescale of 1,000, is 1,000 with a
        // remainder, so 1,001.
        const auto in_movie = uint64_t(ticks / t.timescale + (ticks % t.timescale != 0));
        // The media header counts in the track's own timescale, the track header in the movie's.
        TRY(write_field(fd, t.mdhd_duration, t.end));
        TRY(write_field(fd, t.tkhd_duration, in_movie));
        movie = std::max(movie, in_movie);
    }
    // The movie lasts as long as its longest track, and both movie-level fields get that same
    // value.
    TRY(write_field(fd, extent.mvhd_duration, movie));
    TRY(write_field(fd, extent.mehd_duration, movie));
    return sys::fsync(fd);
}

}  // namespace virodada::media
