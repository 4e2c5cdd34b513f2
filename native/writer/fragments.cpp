#include "native/writer/fragments.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

extern "C" {
#include <libavformat/avformat.h>
}

#include "base/sys/sys.hpp"
#include "native/core/ffmpeg.hpp"
#include "native/core/mp4_extent.hpp"

namespace virodada::media {

Result<uint64_t> cut_to_whole_fragments(const std::string& path) {
    sys::Fd fd = TRY(sys::open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    const struct stat st = TRY(sys::fstat(fd.get()));
    const Mp4Extent extent = TRY(read_extent(fd.get()));
    if (extent.whole_bytes < uint64_t(st.st_size)) {
        if (::ftruncate(fd.get(), off_t(extent.whole_bytes)) != 0) {
            return std::unexpected(Error::from_errno(errno).add_context("cut the recording to its whole fragments"));
        }
    }
    (void)::fsync(fd.get());
    return extent.whole_bytes;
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
