/*
 * Gives FFmpeg's C objects owning pointers and turns its failures into Result errors. The deleters
 * release each type with its matching call, and the factories hand out a pointer only once
 * allocation, and setup where needed, has succeeded. The remaining helpers reuse a scaler, build
 * option dictionaries and present a captured image as an AVFrame without copying.
 */
#include "native/core/ffmpeg.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/dict.h>
#include <libavutil/tx.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace virodada::media {

void InputClose::operator()(AVFormatContext* c) const { avformat_close_input(&c); }

void OutputFree::operator()(AVFormatContext* c) const {
    // The file is closed here only if the muxer uses one and the caller did not supply its own
    // I/O. It has to happen before the context is freed, because avformat_free_context does not
    // close pb.
    bool owns_file = c->oformat && !(c->oformat->flags & AVFMT_NOFILE) && !(c->flags & AVFMT_FLAG_CUSTOM_IO);
    if (c->pb && owns_file) avio_closep(&c->pb);
    avformat_free_context(c);
}

void CodecFree::operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
void FrameFree::operator()(AVFrame* f) const { av_frame_free(&f); }
void PacketFree::operator()(AVPacket* p) const { av_packet_free(&p); }
void SwrFree::operator()(SwrContext* s) const { swr_free(&s); }
void SwsFree::operator()(SwsContext* s) const { sws_freeContext(s); }
void DictFree::operator()(AVDictionary* d) const { av_dict_free(&d); }
void AudioFifoFree::operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
void TxFree::operator()(AVTXContext* t) const { av_tx_uninit(&t); }

std::string av_error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

namespace {
constexpr const char* kOutOfMemory = "out of memory";

// For allocators whose only failure sign is a null pointer, reported as out of memory.
template <class Ptr>
Result<Ptr> owned(typename Ptr::pointer raw) {
    if (!raw) return fail(kOutOfMemory);
    return Ptr(raw);
}
}  // namespace

Result<FramePtr> alloc_frame() { return owned<FramePtr>(av_frame_alloc()); }
Result<PacketPtr> alloc_packet() { return owned<PacketPtr>(av_packet_alloc()); }
Result<CodecPtr> alloc_codec(const AVCodec* codec) { return owned<CodecPtr>(avcodec_alloc_context3(codec)); }
Result<SwsPtr> alloc_sws() { return owned<SwsPtr>(sws_alloc_context()); }

Result<AudioFifoPtr> alloc_audio_fifo(AVSampleFormat format, int channels, int samples) {
    return owned<AudioFifoPtr>(av_audio_fifo_alloc(format, channels, samples));
}

Result<SwrPtr> make_swr(const AVChannelLayout* out_layout, AVSampleFormat out_format, int out_rate,
                        const AVChannelLayout* in_layout, AVSampleFormat in_format, int in_rate) {
    SwrContext* raw = nullptr;
    // The layouts are only read; the declaration lacks the const.
    int rc = swr_alloc_set_opts2(&raw, const_cast<AVChannelLayout*>(out_layout), out_format, out_rate,
                                 const_cast<AVChannelLayout*>(in_layout), in_format, in_rate, 0, nullptr);
    // Takes ownership before rc is looked at, so every early return below frees whatever was
    // allocated.
    SwrPtr swr(raw);
    if (rc < 0) return fail(av_error_text(rc));
    if (!swr) return fail(kOutOfMemory);
    if ((rc = swr_init(swr.get())) < 0) return fail(av_error_text(rc));
    return swr;
}

Result<OutputPtr> alloc_output(const char* format, const char* path) {
    AVFormatContext* raw = nullptr;
    int rc = avformat_alloc_output_context2(&raw, nullptr, format, path);
    OutputPtr out(raw);
    if (rc < 0) return fail(av_error_text(rc));
    if (!out) return fail(kOutOfMemory);
    return out;
}

Result<InputPtr> open_input(const char* path, const AVIOInterruptCB* interrupt) {
    // Allocated by hand so the interrupt callback is in place before opening, which can itself
    // block. Ownership passes to InputPtr only after success; wrapping it earlier would free the
    // context twice on failure.
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return fail(kOutOfMemory);
    if (interrupt) raw->interrupt_callback = *interrupt;
    // On failure avformat_open_input frees the context itself.
    int rc = avformat_open_input(&raw, path, nullptr, nullptr);
    if (rc < 0) return fail(av_error_text(rc));
    return InputPtr(raw);
}

void cache_sws(SwsPtr& sws, int src_w, int src_h, AVPixelFormat src_format, int dst_w, int dst_h,
               AVPixelFormat dst_format, int flags) {
    // The call frees the context it is handed whenever it does not return it.
    sws.reset(sws_getCachedContext(sws.release(), src_w, src_h, src_format, dst_w, dst_h, dst_format, flags,
                                   nullptr, nullptr, nullptr));
}

DictPtr make_dict(std::initializer_list<std::pair<const char*, const char*>> entries) {
    AVDictionary* raw = nullptr;
    // Keys and values are copied by av_dict_set, and a repeated key keeps its last value. An empty
    // list yields a null pointer.
    for (const auto& [key, value] : entries) av_dict_set(&raw, key, value, 0);
    return DictPtr(raw);
}

AVPixelFormat av_format(PixelFormat format) {
    // Anything other than BGRA is treated as NV12.
    return format == PixelFormat::BGRA ? AV_PIX_FMT_BGRA : AV_PIX_FMT_NV12;
}

// The frame borrows the image's memory, so the image must outlive it and every reference made from
// it. False means the buffer reference could not be allocated.
bool wrap_frame(AVFrame* f, const VideoFrame& image) {
    f->format = av_format(image.format());
    f->width = image.width();
    f->height = image.height();
    int last = image.planes() - 1;
    // One buffer spans from the start of plane 0 to the end of the last plane, so the planes must
    // lie in order in one block. Packed NV12 at 1920 × 1080 gives 1920 × 1080 + 1920 × 540 =
    // 3110400 bytes.
    const uint8_t* end = image.data(last) + size_t(image.stride(last)) * image.plane_height(last);
    for (int p = 0; p < image.planes(); ++p) {
        f->data[p] = const_cast<uint8_t*>(image.data(p));
        f->linesize[p] = image.stride(p);
    }
    // The empty free callback leaves the pixels to their owner. With buf[0] set, FFmpeg sees a
    // reference-counted frame and can take references instead of copying.
    f->buf[0] = av_buffer_create(const_cast<uint8_t*>(image.data(0)), size_t(end - image.data(0)),
                                 [](void*, uint8_t*) {}, nullptr, 0);
    return f->buf[0] != nullptr;
}

}  // namespace virodada::media
