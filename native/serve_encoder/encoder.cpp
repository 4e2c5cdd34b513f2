/*
 * Turns BGRA pictures into H.264 access units with libx264. Opening configures the codec, takes
 * two parameter sets from its extradata and prepares a converter to planar 4:2:0. Each encode call
 * then converts one picture, sends it and drains the packets the codec has ready. Packets in
 * start-code form are rewritten with length prefixes before annexb::access_unit joins them with
 * the saved sets, and the result goes to the caller's sink. Frame, packet and sample buffer are
 * reused, so calls on one encoder must not overlap.
 */
#include "native/serve_encoder/encoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <vector>

#include "native/core/ffmpeg.hpp"
#include "native/core/ffmpeg_log.hpp"
#include "native/serve_encoder/annexb.hpp"

namespace virodada::media {

namespace {

constexpr const char* kPreset = "veryfast";

// Units of a buffer in start-code form (3- or 4-byte codes).
std::vector<std::span<const uint8_t>> start_code_units(std::span<const uint8_t> b) {
    std::vector<std::span<const uint8_t>> units;
    // npos means that no start code has been seen yet; bytes ahead of the first code belong to no
    // unit and are dropped.
    size_t i = 0, begin = std::string_view::npos;
    auto code_at = [&](size_t k) { return k + 3 <= b.size() && b[k] == 0 && b[k + 1] == 0 && b[k + 2] == 1; };
    while (i < b.size()) {
        if (code_at(i)) {
            if (begin != std::string_view::npos) {
                size_t end = i;
                // A 4-byte code is recognised by its last three bytes, so its first zero would
                // otherwise end up in the unit before it. In 00 00 00 01 67 AA 00 00 00 01 68 the
                // second code is found at offset 7, and stepping back to 6 leaves 67 AA.
                if (end > begin && b[end - 1] == 0) --end;
                units.push_back(b.subspan(begin, end - begin));
            }
            i += 3;
            begin = i;
        } else {
            ++i;
        }
    }
    if (begin != std::string_view::npos && begin < b.size()) units.push_back(b.subspan(begin));
    return units;
}

std::vector<std::span<const uint8_t>> length_prefixed_units(std::span<const uint8_t> b) {
    std::vector<std::span<const uint8_t>> units;
    size_t at = 0;
    // `at` never passes the size, so the subtraction cannot wrap. One to three bytes left at the
    // end are ignored.
    while (b.size() - at >= 4) {
        uint32_t len = uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
        at += 4;
        // A length that runs past the buffer discards the units already found too, so the caller
        // sees an empty list and not a partial one.
        if (len > b.size() - at) return {};
        units.push_back(b.subspan(at, len));
        at += len;
    }
    return units;
}

bool is_start_code_form(std::span<const uint8_t> b) {
    return b.size() >= 4 && b[0] == 0 && b[1] == 0 && (b[2] == 1 || (b[2] == 0 && b[3] == 1));
}

void append_length_prefixed(std::vector<uint8_t>& out, std::span<const uint8_t> unit) {
    uint32_t n = uint32_t(unit.size());
    // Big-endian, as length_prefixed_units reads it: a unit of 300 bytes gets 00 00 01 2C.
    uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    out.insert(out.end(), len, len + 4);
    out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

struct AnnexbEncoder::Impl {
    CodecPtr codec;
    FramePtr frame;
    PacketPtr packet;
    SwsPtr sws;
    uint32_t width = 0, height = 0;
    // Counts the pictures the codec has accepted, and serves as the timestamp of the next one.
    uint64_t frame_index = 0;
    // The parameter sets as the encoder reported them.
    std::vector<uint8_t> set0, set1;
    bool start_codes = false;  // the encoder's output is in start-code form
    std::vector<uint8_t> sample;
};

AnnexbEncoder::AnnexbEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
AnnexbEncoder::~AnnexbEncoder() = default;

uint64_t AnnexbEncoder::frame_index() const { return impl_->frame_index; }

Result<std::unique_ptr<AnnexbEncoder>> AnnexbEncoder::open(uint32_t width, uint32_t height, uint32_t fps) {
    if (width < 2 || height < 2 || width % 2 || height % 2) return failf("invalid H.264 size {}x{}", width, height);
    if (fps < 1) return fail("invalid H.264 frame rate 0");
    // FFmpeg's own lines would land on standard error among the presence
    // events, unlocked.
    quiet_ffmpeg_logs();
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return fail("H.264 encoder libx264 not available");
    auto impl = std::make_unique<Impl>();
    impl->width = width;
    impl->height = height;
    impl->codec = TRY(alloc_codec(codec));
    impl->frame = TRY(alloc_frame());
    impl->packet = TRY(alloc_packet());
    AVCodecContext* c = impl->codec.get();
    c->width = int(width);
    c->height = int(height);
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one frame, so the frame number can be used directly as the timestamp: at 30 fps,
    // frame 45 stands at 1.5 seconds.
    c->time_base = AVRational{1, int(fps)};
    c->framerate = AVRational{int(fps), 1};
    c->max_b_frames = 0;
    c->gop_size = int(fps);
    // The parameter sets come once, out of band, and are repeated by us in
    // every access unit.
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    DictPtr opts = make_dict({{"preset", kPreset}, {"tune", "zerolatency"}, {"x264-params", "annexb=0"}});
    if (int rc = avcodec_open2(c, codec, in_out(opts)); rc < 0) {
        return failf("create H.264 encoder at {}x{}: {}", width, height, av_error_text(rc));
    }
    std::span<const uint8_t> extra(c->extradata, size_t(c->extradata_size));
    // The form is decided once, from the extradata, and encode() applies the same answer to each
    // packet.
    impl->start_codes = is_start_code_form(extra);
    auto sets = impl->start_codes ? start_code_units(extra) : length_prefixed_units(extra);
    std::vector<std::span<const uint8_t>> params;
    for (auto u : sets) {
        // The low five bits of the first byte are the NAL unit type: 0x67 gives 7 (SPS) and 0x68
        // gives 8 (PPS). Other units are left out, and an empty one counts as type 0.
        uint8_t t = u.empty() ? 0 : u[0] & 0x1F;
        if (t == 7 || t == 8) params.push_back(u);
    }
    if (params.size() < 2) return fail("invalid H264 parameter set payload");
    // Copied, since the spans point into memory the codec context owns.
    impl->set0.assign(params[0].begin(), params[0].end());
    impl->set1.assign(params[1].begin(), params[1].end());

    AVFrame* f = impl->frame.get();
    // Format and size must be set before av_frame_get_buffer, which works out the planes from
    // them.
    f->format = c->pix_fmt;
    f->width = c->width;
    f->height = c->height;
    if (int rc = av_frame_get_buffer(f, 0); rc < 0) return failf("allocate video frame: {}", av_error_text(rc));
    impl->sws.reset(sws_getContext(int(width), int(height), AV_PIX_FMT_BGRA, int(width), int(height),
                                   AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!impl->sws) return fail("create screen colour converter");
    return std::unique_ptr<AnnexbEncoder>(new AnnexbEncoder(std::move(impl)));
}

Result<void> AnnexbEncoder::encode(const uint8_t* bgra, uint32_t stride, const Sink& sink) {
    Impl& m = *impl_;
    AVFrame* f = m.frame.get();
    // The codec may still hold a reference to the last picture's buffer. In that case this gives
    // the frame a new buffer, so the conversion below does not overwrite a picture still in use.
    if (int rc = av_frame_make_writable(f); rc < 0) return failf("encode screen: {}", av_error_text(rc));
    const uint8_t* src[1] = {bgra};
    int src_stride[1] = {int(stride)};
    sws_scale(m.sws.get(), src, src_stride, 0, int(m.height), f->data, f->linesize);
    f->pts = int64_t(m.frame_index);
    if (int rc = avcodec_send_frame(m.codec.get(), f); rc < 0) return failf("encode screen: {}", av_error_text(rc));
    // Moves on only after the codec took the frame, so a refused picture leaves its number to the
    // next one.
    m.frame_index++;
    for (;;) {
        int rc = avcodec_receive_packet(m.codec.get(), m.packet.get());
        // The codec wants more input or has ended. Both count as success, even if this call
        // produced no packet.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
        if (rc < 0) return failf("H.264 compression callback: {}", av_error_text(rc));
        std::span<const uint8_t> data(m.packet->data, size_t(m.packet->size));
        std::span<const uint8_t> sample = data;
        if (m.start_codes) {
            m.sample.clear();
            for (auto u : start_code_units(data)) append_length_prefixed(m.sample, u);
            sample = m.sample;
        }
        auto unit = annexb::access_unit(m.set0, m.set1, sample);
        // Released only after access_unit has read `sample`, which may point straight into the
        // packet, and before the error check, so that a failure leaves nothing in the reused
        // packet.
        av_packet_unref(m.packet.get());
        if (!unit) return std::unexpected(std::move(unit).error());
        TRY(sink(*unit));
    }
}

}  // namespace virodada::media
