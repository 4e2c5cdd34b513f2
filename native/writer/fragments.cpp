#include "native/writer/fragments.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
}

#include "base/sys/sys.hpp"
#include "native/core/ffmpeg.hpp"

namespace virodada::media {

namespace {

uint64_t big_endian(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

// Reads exactly `n` bytes at `at`; false at the end of the file.
Result<bool> read_at(int fd, uint64_t at, unsigned char* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t got = ::pread(fd, out + done, n - done, off_t(at + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno(errno).add_context("read the recording"));
        }
        if (got == 0) return false;
        done += size_t(got);
    }
    return true;
}

}  // namespace

Result<uint64_t> cut_to_whole_fragments(const std::string& path) {
    sys::Fd fd = TRY(sys::open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    const struct stat st = TRY(sys::fstat(fd.get()));
    if (!S_ISREG(st.st_mode)) return fail("the recording is not a regular file");
    const uint64_t size = uint64_t(st.st_size);

    uint64_t at = 0, keep = 0;
    bool movie = false, fragment_open = false;
    while (at + 8 <= size) {
        std::array<unsigned char, 16> head{};
        if (!TRY(read_at(fd.get(), at, head.data(), 8))) break;
        uint64_t length = big_endian(head.data(), 4);
        uint64_t header = 8;
        if (length == 1) {
            if (!TRY(read_at(fd.get(), at + 8, head.data() + 8, 8))) break;
            length = big_endian(head.data() + 8, 8);
            header = 16;
        }
        // A box "to the end of the file" (size 0) was never closed.
        if (length < header || length > size - at) break;
        const std::string_view type(reinterpret_cast<const char*>(head.data() + 4), 4);
        if (type == "moov") {
            movie = true;
            keep = at + length;
        } else if (type == "moof") {
            fragment_open = true;
        } else if (type == "mdat") {
            if (movie) keep = at + length;
            fragment_open = false;
        } else if (!fragment_open) {
            keep = at + length;
        }
        at += length;
    }
    if (!movie) return fail("the recording has no complete movie header");
    if (keep < size) {
        if (::ftruncate(fd.get(), off_t(keep)) != 0) {
            return std::unexpected(Error::from_errno(errno).add_context("cut the recording to its whole fragments"));
        }
    }
    (void)::fsync(fd.get());
    return keep;
}

Result<int64_t> video_end_us(const std::string& path) {
    InputPtr in = TRY(open_input(path.c_str()));
    PacketPtr packet = TRY(alloc_packet());
    int64_t end = -1;
    while (av_read_frame(in.get(), packet.get()) >= 0) {
        const AVStream* s = in->streams[packet->stream_index];
        if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && packet->pts != AV_NOPTS_VALUE) {
            const int64_t last = packet->pts + std::max<int64_t>(packet->duration, 0);
            end = std::max(end, av_rescale_q(last, s->time_base, AVRational{1, 1'000'000}));
        }
        av_packet_unref(packet.get());
    }
    if (end <= 0) return fail("the recording holds no video");
    return end;
}

}  // namespace virodada::media
