/*
 * Decodes a live H.264 byte stream into BGRA samples. Bytes pass through the splitter and the
 * builder; each finished access unit first updates the stored parameter sets, which create or
 * replace the FFmpeg decoder, and is then sent to it as one packet. Draining converts each picture
 * that is ready and calls the consumer before the push or flush returns. Picture sizes are checked
 * both after sending and on each frame, and pending data is bounded while bytes are pushed. Flush
 * comes last, after all bytes are in.
 */
#include "native/remote_decode/decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "native/core/ffmpeg.hpp"

namespace virodada::remote_decode {

// Added to both sides of the limit for the decoder's own pixel cap. For 1280x720 the cap is 1408 x
// 848 = 1193984 pixels, so a 1300x720 picture still gets past it and is refused by check_size
// instead.
constexpr int64_t kAlignMargin = 128;

// One decoding session: the FFmpeg context with the packet and frame reused for each unit, and the
// converter with the size and format it was built for. A format of -1 matches no real picture, so
// the first frame builds the converter.
struct RemoteDecoder::Codec {
    media::CodecPtr ctx;
    media::PacketPtr packet;
    media::FramePtr frame;
    media::SwsPtr sws;
    int sws_w = 0, sws_h = 0, sws_format = -1;
};

RemoteDecoder::RemoteDecoder(int fps, std::shared_ptr<const media::Clock> clock, std::optional<PictureLimit> limit)
    : fps_(fps > 0 ? fps : 30), clock_(clock ? std::move(clock) : media::host_clock()), limit_(limit) {
    if (limit_ && (limit_->width <= 0 || limit_->height <= 0)) limit_.reset();
}

// A size of zero or less passes, because the decoder has no dimensions until it has read a
// parameter set. With a limit each side is compared on its own, so 720x1280 fails a 1280x720 limit
// although the area is equal. Without one only the area counts, computed in 64 bits: 8192x4320 is
// 35389440 pixels and passes the cap of 35651584.
Result<void> RemoteDecoder::check_size(int width, int height) const {
    if (width <= 0 || height <= 0) return {};
    if (limit_ ? width > limit_->width || height > limit_->height : int64_t{width} * height > kMaxH264Pixels) {
        if (limit_) {
            return failf("Remote video is {}x{}, larger than the {}x{} asked for", width, height, limit_->width,
                         limit_->height);
        }
        return failf("Remote video is {}x{}, larger than H.264 allows", width, height);
    }
    return {};
}

// Defined here because the unique_ptr needs the complete Codec type to delete it, and the header
// only declares that type.
RemoteDecoder::~RemoteDecoder() = default;

bool RemoteDecoder::has_session() const { return codec_ != nullptr; }

// Keeps the latest SPS and PPS, which may come from different units, and opens a decoder once both
// are known. Sets repeated unchanged compare equal and leave the running decoder, with its
// reference pictures, in place.
Result<void> RemoteDecoder::update_parameter_sets(const AccessUnit& unit) {
    const Nal* sps = nullptr;
    const Nal* pps = nullptr;
    for (const Nal& n : unit) {
        if (n.empty()) continue;
        if (nal_type(n) == kNalSps) sps = &n;
        if (nal_type(n) == kNalPps) pps = &n;
    }
    bool changed = false;
    if (sps && (!sps_ || *sps_ != *sps)) {
        sps_ = *sps;
        changed = true;
    }
    if (pps && (!pps_ || *pps_ != *pps)) {
        pps_ = *pps;
        changed = true;
    }
    if (!sps_ || !pps_ || (!changed && codec_)) return {};
    // The parameter sets travel in every unit, so a fresh decoder starts from
    // the unit that carries the new ones.
    const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!h264) return fail("create decompression session: no H.264 decoder");
    auto next = std::make_unique<Codec>();
    next->ctx = TRY_CTX(media::alloc_codec(h264), "create decompression session");
    next->ctx->thread_count = 1;
    next->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // The decoder refuses to allocate a larger picture (it counts the width
    // rounded up for its line alignment, hence the margin); check_size then
    // says why.
    next->ctx->max_pixels =
        limit_ ? (int64_t{limit_->width} + kAlignMargin) * (int64_t{limit_->height} + kAlignMargin) : kMaxH264Pixels;
    if (int rc = avcodec_open2(next->ctx.get(), h264, nullptr); rc < 0) {
        return failf("create decompression session: {}", media::av_error_text(rc));
    }
    next->packet = TRY(media::alloc_packet());
    next->frame = TRY(media::alloc_frame());
    // Replaced only when the new context is open and has its packet and frame, so has_session
    // never reports a half-built decoder.
    codec_ = std::move(next);
    return {};
}

Result<size_t> RemoteDecoder::decode_unit(const AccessUnit& unit, const Consumer& consumer) {
    TRY(update_parameter_sets(unit));
    if (!codec_) return size_t(0);
    size_t total = 0;
    // The splitter removed the start codes, so each NAL unit gets a four-byte one again: units of
    // 10 and 6 bytes make a 24-byte packet.
    for (const Nal& n : unit) total += 4 + n.size();
    AVPacket* pkt = codec_->packet.get();
    av_packet_unref(pkt);
    if (int rc = av_new_packet(pkt, int(total)); rc < 0) return failf("create block buffer: {}", media::av_error_text(rc));
    uint8_t* p = pkt->data;
    for (const Nal& n : unit) {
        *p++ = 0;
        *p++ = 0;
        *p++ = 0;
        *p++ = 1;
        std::copy(n.begin(), n.end(), p);
        p += n.size();
    }
    int rc = avcodec_send_packet(codec_->ctx.get(), pkt);
    av_packet_unref(pkt);
    // The size comes from the parameter sets, read even when the picture
    // was refused.
    TRY(check_size(codec_->ctx->width, codec_->ctx->height));
    if (rc < 0 && rc != AVERROR(EAGAIN)) return failf("decode frame: {}", media::av_error_text(rc));
    return drain(consumer);
}

Result<size_t> RemoteDecoder::drain(const Consumer& consumer) {
    if (!codec_) return size_t(0);
    size_t handed = 0;
    for (;;) {
        AVFrame* f = codec_->frame.get();
        int rc = avcodec_receive_frame(codec_->ctx.get(), f);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
        if (rc < 0) {
            TRY(check_size(codec_->ctx->width, codec_->ctx->height));
            return failf("decode callback status {}", rc);
        }
        if (f->width <= 0 || f->height <= 0) {
            av_frame_unref(f);
            continue;
        }
        if (auto size = check_size(f->width, f->height); !size) {
            av_frame_unref(f);
            return std::unexpected(std::move(size).error());
        }
        // The stream may change size or pixel format midway, so the converter is rebuilt when any
        // of the three differs. Width and height stay the same; only the pixel format is
        // converted.
        if (!codec_->sws || codec_->sws_w != f->width || codec_->sws_h != f->height || codec_->sws_format != f->format) {
            codec_->sws.reset(sws_getContext(f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
                                             AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr));
            if (!codec_->sws) {
                av_frame_unref(f);
                return fail("wrap decoded frame: no converter for the decoded picture");
            }
            codec_->sws_w = f->width;
            codec_->sws_h = f->height;
            codec_->sws_format = f->format;
        }
        media::FrameRef image = media::make_frame(media::PixelFormat::BGRA, f->width, f->height);
        uint8_t* dst[4] = {image->data(0), nullptr, nullptr, nullptr};
        int dst_stride[4] = {image->stride(0), 0, 0, 0};
        int rows = sws_scale(codec_->sws.get(), f->data, f->linesize, 0, f->height, dst, dst_stride);
        av_frame_unref(f);
        if (rows <= 0) return fail("wrap decoded frame");
        // The byte stream carries no timestamps, so a sample gets the clock's time at this moment
        // and a nominal duration of one frame at fps_.
        auto sample = media::make_video_sample(std::move(image), media::MediaTime::from_ns(clock_->now_ns()),
                                               media::MediaTime::make(1, fps_));
        consumer(sample);
        ++handed;
    }
    return handed;
}

Result<size_t> RemoteDecoder::push_bytes(std::span<const uint8_t> bytes, const Consumer& consumer) {
    splitter_.append(bytes);
    size_t handed = 0;
    for (Nal& nal : splitter_.take_complete(false)) {
        // Checked before each NAL unit, since one push can complete many of them. The check after
        // the loop also covers a NAL unit whose end never arrives, which grows in the splitter
        // rather than in the builder.
        if (builder_.pending_count() > kMaxPendingNals || builder_.pending_bytes() > kMaxBytes) {
            return fail(std::string(kTooLarge));
        }
        if (auto unit = builder_.push_nal(std::move(nal))) handed += TRY(decode_unit(*unit, consumer));
    }
    if (splitter_.buffered() > kMaxBytes || builder_.pending_count() > kMaxPendingNals ||
        builder_.pending_bytes() > kMaxBytes) {
        return fail(std::string(kTooLarge));
    }
    handed += TRY(drain(consumer));
    return handed;
}

Result<size_t> RemoteDecoder::flush(const Consumer& consumer) {
    size_t handed = 0;
    // The order matters: the last NAL unit may itself complete a unit, finish then yields the
    // final one, and only after that does the null packet tell FFmpeg to release delayed frames.
    // From then on this decoder accepts no more packets; AVERROR_EOF means it was already told.
    for (Nal& nal : splitter_.take_complete(true)) {
        if (auto unit = builder_.push_nal(std::move(nal))) handed += TRY(decode_unit(*unit, consumer));
    }
    if (auto last = builder_.finish()) handed += TRY(decode_unit(*last, consumer));
    if (codec_) {
        if (int rc = avcodec_send_packet(codec_->ctx.get(), nullptr); rc < 0 && rc != AVERROR_EOF) {
            return failf("finish delayed frames: {}", media::av_error_text(rc));
        }
    }
    handed += TRY(drain(consumer));
    return handed;
}

}  // namespace virodada::remote_decode
