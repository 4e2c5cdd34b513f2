/*
 * Decodes, encodes and remuxes media files behind the opaque VDPersonaMedia handle. A reader pulls
 * packets through a decoder and hands out RGB pictures or mono float chunks, one per call; a
 * writer turns RGB pictures into H.264 in an MP4 and must be finished before its trailer is
 * written. A mux copies encoded video and mixes up to two audio tracks into AAC through a filter
 * graph, all within one call, while inspect only measures a file. Internal functions return
 * Result, and the entry points store the first failure in the handle, after which further reading,
 * pushing and finishing are refused.
 */
#include "native/persona_media/persona_media.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
#include <libyuv/convert.h>
}

#include "base/sys/sys.hpp"
#include "native/core/error_buffer.hpp"
#include "native/core/ffmpeg.hpp"
#include "native/core/ffmpeg_log.hpp"
#include "native/core/media_time.hpp"

using namespace virodada;
using namespace virodada::media;

namespace {

// Read audio comes out as mono float at this rate, and the rate is also the timescale of each
// chunk's time.
constexpr int kPcmRate = 22'050;
// How far, in output samples, decoded audio times may drift from the running
// count before they are taken as a gap or an overlap in the track.
constexpr int64_t kTimestampSlack = 16;
// Limits each side of both decoded and encoded pictures. At the limit an RGB picture takes 8192 *
// 8192 * 3 = 201,326,592 bytes, and a row's byte count still fits an int easily.
constexpr uint32_t kMaxSide = 8192;
constexpr int kMuxRate = 48'000;
constexpr int64_t kMuxAudioBitRate = 128'000;
constexpr const char* kX264Preset = "veryfast";
constexpr const char* kFallbackMessage = "Native media operation failed";

// Freeing the graph also frees the filters created in it, so the AVFilterContext pointers kept
// elsewhere are borrowed and must not be freed on their own.
struct FilterGraphFree {
    void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, FilterGraphFree>;
// Frees the whole linked list that starts at the pointer, not just its first entry.
struct InOutFree {
    void operator()(AVFilterInOut* io) const { avfilter_inout_free(&io); }
};
using InOutPtr = std::unique_ptr<AVFilterInOut, InOutFree>;

// The index among all streams of the `ordinal`-th stream of one kind.
int nth_stream(const AVFormatContext* fmt, AVMediaType type, uint32_t ordinal) {
    uint32_t seen = 0;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream* st = fmt->streams[i];
        // Cover art is stored as a video stream, so it is passed over and takes up no ordinal.
        // With the streams audio, cover, video, video ordinal 0 gives index 2.
        if (st->codecpar->codec_type != type || (st->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
        if (seen++ == ordinal) return int(i);
    }
    return -1;
}

// Asks for ordinals 0, 1, 2 and so on until one is absent, so the count agrees exactly with the
// ordinals that nth_stream accepts.
uint32_t count_streams(const AVFormatContext* fmt, AVMediaType type) {
    uint32_t n = 0;
    while (nth_stream(fmt, type, n) >= 0) ++n;
    return n;
}

// Only an upright picture is accepted: any rotation or mirroring in the
// track's display matrix would put the bubble's regions elsewhere.
bool upright(const AVStream* st) {
    size_t size = 0;
    const uint8_t* data = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
    // A track without a matrix, or with one too short to hold nine values, counts as upright.
    if (!data || size < 9 * sizeof(int32_t)) return true;
    int32_t m[9];
    std::memcpy(m, data, sizeof(m));
    // The matrix is fixed point: 1 << 16 is 1.0 in the first two columns, and 1 << 30 is 1.0 in
    // the last. A pure translation also differs from this and is refused.
    const int32_t identity[9] = {1 << 16, 0, 0, 0, 1 << 16, 0, 0, 0, 1 << 30};
    return std::equal(m, m + 9, identity);
}

Result<CodecPtr> open_decoder(const AVStream* st) {
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return fail("Cannot decode media track");
    auto dec = TRY(alloc_codec(codec));
    // The parameters carry the codec's setup data, which the decoder reads while it opens, so they
    // have to be copied before avcodec_open2.
    if (avcodec_parameters_to_context(dec.get(), st->codecpar) < 0) return fail("Cannot decode media track");
    // Tells the decoder in which unit the packet times are given; the stream's own unit is used
    // unchanged, so decoded times are in it too.
    dec->pkt_timebase = st->time_base;
    // A render reads two full-size tracks beside its own encoder; decoding
    // on one thread each would hold the whole pipeline back.
    dec->thread_count = 0;
    // Frame threads delay the output: several packets may go in before the first frame comes out,
    // and the last frames appear only after the decoder is told that the input ended. The callers'
    // receive loops depend on handling both.
    dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (avcodec_open2(dec.get(), codec, nullptr) < 0) return fail("Cannot decode media track");
    return dec;
}

// A stream's time span [start, end) in microseconds, from its own header
// values (the container's when the stream has none).
std::pair<int64_t, int64_t> stream_span_us(const AVFormatContext* fmt, const AVStream* st) {
    // The product is formed in 128 bits because a large time multiplied by a million can exceed
    // 64. For example, 180,000 ticks of 1/90000 s become 2,000,000 us.
    auto us = [&](int64_t v) { return div_round(__int128(v) * st->time_base.num * 1'000'000, st->time_base.den); };
    int64_t start = st->start_time == AV_NOPTS_VALUE ? 0 : us(st->start_time);
    // The container's duration is already in microseconds, so it is not converted. With neither
    // duration known the span is empty, which open_track refuses.
    int64_t length = st->duration != AV_NOPTS_VALUE ? us(st->duration)
                     : fmt->duration != AV_NOPTS_VALUE ? fmt->duration
                                                       : 0;
    return {start, start + length};
}

// What a reader keeps between calls. The converters stay empty until the first frame shows the
// real picture or sample format.
struct ReaderState {
    InputPtr in;
    int stream = -1;
    CodecPtr dec;
    PacketPtr packet;
    FramePtr frame;
    SwsPtr sws;
    SwrPtr swr;
    bool drained = false;    // the decoder was told the input ended
    bool flushed = false;    // the resampler gave up its last samples
    // Set once the resampler exists and next_sample has been placed by the first frame; before
    // that there is nothing to flush.
    bool started = false;
    int64_t next_sample = 0;  // output sample index of the next chunk
    int64_t skip = 0;         // output samples before time zero, dropped
};

// What a writer keeps between pushes. One picture buffer is reused for all frames, and one
// finished packet is kept back until its duration is known.
struct WriterState {
    OutputPtr out;
    // Owned by the output context, like the streams the Muxer creates.
    AVStream* stream = nullptr;
    CodecPtr enc;
    FramePtr frame;
    PacketPtr packet;
    PacketPtr held;  // written once the next one shows how long it lasts
    bool holding = false;
    SwsPtr sws;
    uint32_t width = 0, height = 0;
    // Time of the last frame sent. Starting at -1 lets a first frame at 0 through while negative
    // times are refused.
    int64_t last_us = -1;
    bool done = false;
};

}  // namespace

// The handle behind the C entry points. Which of its members are in use depends on the kind:
// reader and writer stay null if opening failed, and `done` here belongs to a mux, as a writer has
// its own.
struct VDPersonaMedia {
    enum class Kind { Reader, Writer, Mux, Inspect } kind;
    std::optional<std::string> error;
    // The current item of a reader. vd_pm_next hands out a pointer into it, so the next call
    // overwrites or moves what the caller was given.
    std::vector<uint8_t> bytes;
    bool audio = false;
    bool done = false;
    std::unique_ptr<ReaderState> reader;
    std::unique_ptr<WriterState> writer;

    explicit VDPersonaMedia(Kind k) : kind(k) {}
    // Only the first error is kept.
    void set_error(std::string text) {
        if (!error) error = std::move(text);
    }
    // Turns a Result into a plain bool and keeps its error text in the handle, which is how
    // failures reach vd_pm_status and vd_pm_message.
    template <class T>
    bool ok(const Result<T>& r) {
        if (!r) set_error(r.error().to_string());
        return bool(r);
    }
};

namespace {

// ---------------------------------------------------------------- reading

Result<void> open_reader(VDPersonaMedia& m, const char* path, uint32_t track) {
    // Built on the side and moved into the handle as the last step, so a failure on the way leaves
    // m.reader null and frees what was opened. m.audio must already be set, as it selects the kind
    // of track.
    auto r = std::make_unique<ReaderState>();
    r->in = TRY(open_input(path));
    if (avformat_find_stream_info(r->in.get(), nullptr) < 0) return fail("Cannot decode media track");
    AVMediaType type = m.audio ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO;
    r->stream = nth_stream(r->in.get(), type, track);
    if (r->stream < 0) return fail("Required media track is absent");
    const AVStream* st = r->in->streams[r->stream];
    if (!m.audio && !upright(st)) return fail("Rotated video inputs are not supported");
    r->dec = TRY(open_decoder(st));
    r->packet = TRY(alloc_packet());
    r->frame = TRY(alloc_frame());
    m.reader = std::move(r);
    return {};
}

// Converts one decoded picture to tightly packed RGB in m.bytes. The time is passed on as a
// fraction without rounding: timestamp 3003 in a time base of 1/90000 gives value 3003 and scale
// 90000.
Result<bool> video_item(VDPersonaMedia& m, int64_t* value, int32_t* scale, uint32_t* width, uint32_t* height) {
    ReaderState& r = *m.reader;
    AVFrame* f = r.frame.get();
    // Checked for each frame, not once at opening, because a stream can change its size midway. It
    // must come before the buffer is sized from these numbers.
    if (f->width < 1 || f->height < 1 || uint32_t(f->width) > kMaxSide || uint32_t(f->height) > kMaxSide)
        return fail("Invalid decoded frame");
    int64_t ts = f->best_effort_timestamp;
    AVRational tb = r.in->streams[r.stream]->time_base;
    if (ts == AV_NOPTS_VALUE || ts < 0 || tb.num < 1 || tb.den < 1) return fail("Invalid decoded timestamp");
    cache_sws(r.sws, f->width, f->height, AVPixelFormat(f->format), f->width, f->height, AV_PIX_FMT_RGB24,
              SWS_BILINEAR);
    if (!r.sws) return fail("Unexpected decoded pixel format");
    // Rows follow each other without padding, so 1920 by 1080 takes 6,220,800 bytes.
    m.bytes.resize(size_t(f->width) * f->height * 3);
    uint8_t* dst[1] = {m.bytes.data()};
    int dst_stride[1] = {f->width * 3};
    sws_scale(r.sws.get(), f->data, f->linesize, 0, f->height, dst, dst_stride);
    *value = ts * tb.num;
    *scale = tb.den;
    *width = uint32_t(f->width);
    *height = uint32_t(f->height);
    return true;
}

// A chunk's place comes from its decoded timestamp: the frame's start less
// what the resampler still holds from earlier frames. While the decoded
// times run on with the samples, the exact running count is kept (their
// rounding would otherwise jitter by a sample); a gap or an overlap in the
// track moves the chunk to its decoded place.
Result<bool> audio_item(VDPersonaMedia& m, bool flush, int64_t* value, int32_t* scale) {
    // Returns false when the call yields no samples, either because the resampler is still holding
    // them or because all of them lay before time zero. The caller then goes on to the next frame;
    // it is not the end of the track.
    ReaderState& r = *m.reader;
    AVFrame* f = r.frame.get();
    const AVRational out_rate{1, kPcmRate};
    if (!r.started) {
        if (flush) return false;
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        // The resampler is set up from the first decoded frame rather than the stream header, so
        // it matches what the decoder really delivers.
        auto swr = make_swr(&mono, AV_SAMPLE_FMT_FLT, kPcmRate, &f->ch_layout, AVSampleFormat(f->format),
                            f->sample_rate);
        if (!swr) return fail("Unexpected decoded PCM format");
        r.swr = std::move(*swr);
        int64_t ts = f->best_effort_timestamp;
        AVRational tb = r.in->streams[r.stream]->time_base;
        int64_t start = ts == AV_NOPTS_VALUE ? 0 : av_rescale_q(ts, tb, out_rate);
        // A track may begin before zero. A start of -100 sets skip to 100 and next_sample to 0: a
        // first chunk of 512 samples loses 100, and the remaining 412 are placed at 0.
        r.skip = start < 0 ? -start : 0;
        r.next_sample = std::max<int64_t>(start, 0);
        r.started = true;
    } else if (!flush && f->best_effort_timestamp != AV_NOPTS_VALUE) {
        AVRational tb = r.in->streams[r.stream]->time_base;
        // Samples still inside the resampler come out first, so the chunk starts earlier than this
        // frame does. A frame at output sample 1024 with 16 samples held back gives a chunk
        // starting at 1008.
        int64_t decoded = av_rescale_q(f->best_effort_timestamp, tb, out_rate) - swr_get_delay(r.swr.get(), kPcmRate);
        // 16 samples at 22,050 Hz are about 0.73 ms. Smaller differences are treated as rounding
        // and leave the running count alone.
        if (std::abs(decoded - r.next_sample) > kTimestampSlack) {
            if (decoded < 0) {
                r.skip += -decoded;
                decoded = 0;
            }
            r.next_sample = decoded;
        }
    }
    int in_count = flush ? 0 : f->nb_samples;
    // An upper bound that includes the samples held from before; swr_convert reports how many it
    // really wrote, and the buffer is cut to that below.
    int room = swr_get_out_samples(r.swr.get(), in_count);
    if (room < 0) return fail("Cannot copy decoded PCM");
    // At least one sample of storage keeps data() a real address when room is 0.
    m.bytes.resize(size_t(std::max(room, 1)) * sizeof(float));
    uint8_t* out[1] = {m.bytes.data()};
    // A null input asks the resampler for the samples it still holds.
    int n = swr_convert(r.swr.get(), out, room, flush ? nullptr : const_cast<const uint8_t**>(f->extended_data),
                        in_count);
    if (n < 0) return fail("Cannot copy decoded PCM");
    int64_t drop = std::min<int64_t>(r.skip, n);
    r.skip -= drop;
    if (n - drop <= 0) return false;
    if (drop > 0) std::memmove(m.bytes.data(), m.bytes.data() + drop * 4, size_t(n - drop) * 4);
    m.bytes.resize(size_t(n - drop) * 4);
    *value = r.next_sample;
    *scale = kPcmRate;
    // Counts only the samples handed out; the dropped ones lay before zero and take no place on
    // the output timeline.
    r.next_sample += n - drop;
    return true;
}

// 1 an item, 0 the end.
Result<int> next_item(VDPersonaMedia& m, int64_t* value, int32_t* scale, uint32_t* width, uint32_t* height) {
    // Takes finished frames from the decoder first and reads another packet only when it asks for
    // more. One packet may yield no frame or several, so the loop runs until there is an item, the
    // end or an error.
    ReaderState& r = *m.reader;
    for (;;) {
        int rc = avcodec_receive_frame(r.dec.get(), r.frame.get());
        if (rc == 0) {
            bool got = m.audio ? TRY(audio_item(m, false, value, scale)) : TRY(video_item(m, value, scale, width, height));
            av_frame_unref(r.frame.get());
            if (got) {
                if (m.audio) *width = *height = 0;
                return 1;
            }
            continue;
        }
        // The resampler still holds a tail when the decoder is empty, and it is handed out once as
        // a last item. Later calls come through here again and return 0, so asking past the end is
        // harmless.
        if (rc == AVERROR_EOF) {
            if (m.audio && r.started && !r.flushed) {
                r.flushed = true;
                if (TRY(audio_item(m, true, value, scale))) {
                    *width = *height = 0;
                    return 1;
                }
            }
            return 0;
        }
        if (rc != AVERROR(EAGAIN)) return fail(av_error_text(rc));
        // A decoder told of the end must finish with frames and then end of file. If it still
        // asked for input, the loop would never end.
        if (r.drained) return fail("Decoder ended without completing");
        rc = av_read_frame(r.in.get(), r.packet.get());
        if (rc == AVERROR_EOF) {
            r.drained = true;
            // A null packet tells the decoder to release the frames it has delayed.
            avcodec_send_packet(r.dec.get(), nullptr);
            continue;
        }
        if (rc < 0) return fail(av_error_text(rc));
        // Packets of other streams are skipped; rc is then still the success of the read, so the
        // check below passes.
        if (r.packet->stream_index == r.stream) rc = avcodec_send_packet(r.dec.get(), r.packet.get());
        av_packet_unref(r.packet.get());
        if (rc < 0 && rc != AVERROR(EAGAIN)) return fail(av_error_text(rc));
    }
}

// ---------------------------------------------------------------- writing

Result<void> open_writer(VDPersonaMedia& m, const char* path, uint32_t width, uint32_t height) {
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return fail("Cannot create video encoder");
    // O_EXCL makes an existing file an error instead of overwriting it, and the mode keeps the new
    // file private to its owner. The descriptor is closed at once, since avio_open opens the same
    // path by name.
    auto fd = sys::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (!fd) return std::unexpected(std::move(fd).error());
    fd->reset();
    auto w = std::make_unique<WriterState>();
    w->width = width;
    w->height = height;
    w->out = TRY(alloc_output("mp4", nullptr));
    int rc = avio_open(&w->out->pb, path, AVIO_FLAG_WRITE);
    if (rc < 0) return fail(av_error_text(rc));

    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return fail("Cannot create video encoder");
    w->enc = TRY(alloc_codec(codec));
    AVCodecContext* c = w->enc.get();
    c->width = int(width);
    c->height = int(height);
    // x264 takes 4:2:0 pictures only at even sizes; an odd-sized render
    // keeps full-resolution chroma instead, so it is still written whole.
    c->pix_fmt = (width % 2 == 0 && height % 2 == 0) ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV444P;
    // Frame times in microseconds can go to the encoder directly, and uneven spacing between
    // frames is kept.
    c->time_base = AVRational{1, 1'000'000};
    // Only a hint for the rate control; the frames carry their own times.
    c->framerate = AVRational{30, 1};
    c->bit_rate = vd_pm_bit_rate(width, height);
    // Without B-frames packets leave in display order. write_held relies on this, because it takes
    // the next packet's time as the end of the one before.
    c->max_b_frames = 0;
    // x264's frame threads (the default; slice threads only when asked for
    // alone) keep every core busy on a file that nobody watches live.
    c->thread_count = 0;
    // MP4 stores the codec headers once in its index rather than in the stream. The flag must be
    // set before the encoder opens, as that is when the headers are made.
    if (w->out->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    DictPtr opts = make_dict({{"preset", kX264Preset}});
    if (avcodec_open2(c, codec, in_out(opts)) < 0) return fail("Cannot create video encoder");
    w->stream = avformat_new_stream(w->out.get(), nullptr);
    if (!w->stream) return fail("Cannot create video encoder");
    w->stream->time_base = c->time_base;
    // Has to follow avcodec_open2, which produces the headers copied here into the stream.
    if (avcodec_parameters_from_context(w->stream->codecpar, c) < 0) return fail("Cannot create video encoder");
    if ((rc = avformat_write_header(w->out.get(), nullptr)) < 0) return fail(av_error_text(rc));
    w->frame = TRY(alloc_frame());
    w->frame->format = c->pix_fmt;
    w->frame->width = c->width;
    w->frame->height = c->height;
    if (av_frame_get_buffer(w->frame.get(), 0) < 0) return fail("Cannot allocate encoded frame");
    w->packet = TRY(alloc_packet());
    w->held = TRY(alloc_packet());
    // The handle gets its writer only after the MP4 header is written and all buffers exist, so a
    // push never meets a half-opened one.
    m.writer = std::move(w);
    return {};
}

// Writes the packet kept back, if there is one, as lasting until end_us. With a packet at 40,000
// and an end of 80,000 the duration is 40,000 us; an end at or before the packet's own time still
// gives 1.
Result<void> write_held(WriterState& w, int64_t end_us) {
    if (!w.holding) return {};
    w.held->duration = std::max<int64_t>(1, end_us - w.held->pts);
    // Done after the duration is set, while both numbers are in encoder units. The muxer may have
    // chosen another time base when it wrote the header, so the stream's current one is used.
    av_packet_rescale_ts(w.held.get(), w.enc->time_base, w.stream->time_base);
    w.held->stream_index = w.stream->index;
    w.holding = false;
    int rc = av_write_frame(w.out.get(), w.held.get());
    // av_write_frame leaves the packet with the caller, and `held` must be blank before
    // drain_encoder moves the next one in.
    av_packet_unref(w.held.get());
    if (rc < 0) return fail(av_error_text(rc));
    return {};
}

// Each packet waits for the next one, whose time is the end of its own.
Result<void> drain_encoder(WriterState& w) {
    for (;;) {
        int rc = avcodec_receive_packet(w.enc.get(), w.packet.get());
        // EAGAIN means that the encoder wants more frames, and end of file that it has been
        // flushed. Both end this round normally, so pushing and finishing can share the loop.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
        if (rc < 0) return fail(av_error_text(rc));
        TRY(write_held(w, w.packet->pts));
        av_packet_move_ref(w.held.get(), w.packet.get());
        w.holding = true;
    }
}

// The converted picture, at `us`, to the encoder.
Result<void> send_frame(WriterState& w, int64_t us) {
    w.frame->pts = us;
    w.last_us = us;
    int rc = avcodec_send_frame(w.enc.get(), w.frame.get());
    if (rc < 0) return fail(av_error_text(rc));
    return drain_encoder(w);
}

Result<void> push_frame(WriterState& w, const uint8_t* rgb, uint32_t width, uint32_t height, int64_t value,
                        int32_t scale) {
    if (width != w.width || height != w.height) return fail("Encoder dimensions changed");
    if (!rgb || scale < 1) return fail("Invalid frame for the encoder");
    // For example, value 1 at scale 25 becomes 40,000 us.
    int64_t us = div_round(__int128(value) * 1'000'000, scale);
    // Compared after the conversion to microseconds, so two frames whose times differ by less than
    // that can be refused as equal.
    if (us <= w.last_us) return fail("Encoder frame times must increase");
    // The encoder may still hold a reference to the previous picture. Without this, drawing the
    // new one into the same buffer would change a frame that is waiting to be encoded.
    if (av_frame_make_writable(w.frame.get()) < 0) return fail("Cannot allocate encoded frame");
    AVFrame* f = w.frame.get();
    if (f->format == AV_PIX_FMT_YUV420P) {
        // libyuv gives the same BT.601 video-range picture as swscale's
        // default in a fraction of its time (swscale halves the chroma of
        // packed RGB in plain C); "RAW" is its name for bytes R, G, B.
        if (libyuv::RAWToI420(rgb, int(width) * 3, f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                              f->linesize[2], int(width), int(height)) != 0)
            return fail("Cannot allocate encoded frame");
        return send_frame(w, us);
    }
    // Reached for odd-sized pictures, which are encoded with full-resolution chroma.
    cache_sws(w.sws, int(width), int(height), AV_PIX_FMT_RGB24, int(width), int(height),
              AVPixelFormat(w.frame->format), SWS_BILINEAR);
    if (!w.sws) return fail("Cannot allocate encoded frame");
    const uint8_t* src[1] = {rgb};
    int src_stride[1] = {int(width) * 3};
    sws_scale(w.sws.get(), src, src_stride, 0, int(height), w.frame->data, w.frame->linesize);
    return send_frame(w, us);
}

// The order matters: the null frame makes the encoder release its delayed packets, draining writes
// all but the last, end_us gives that one its duration, and only then can the trailer with the
// index be written.
Result<void> finish_writer(WriterState& w, int64_t end_us) {
    int rc = avcodec_send_frame(w.enc.get(), nullptr);
    if (rc < 0) return fail(av_error_text(rc));
    TRY(drain_encoder(w));
    TRY(write_held(w, end_us));
    if ((rc = av_write_trailer(w.out.get())) < 0) return fail(av_error_text(rc));
    w.done = true;
    return {};
}

// ---------------------------------------------------------------- muxing

// One audio source of the mix: its decoder and its buffer source.
struct MixInput {
    InputPtr in;
    int stream = -1;
    CodecPtr dec;
    AVFilterContext* source = nullptr;
    bool done = false;
};

// Opens one source track and checks that part of it lies in [0, duration].
Result<InputPtr> open_track(const char* path, AVMediaType type, uint32_t ordinal, int64_t duration_us, int* stream) {
    auto in = TRY(open_input(path));
    if (avformat_find_stream_info(in.get(), nullptr) < 0) return fail("Required mux track missing");
    *stream = nth_stream(in.get(), type, ordinal);
    if (*stream < 0) return fail("Required mux track missing");
    auto [start, end] = stream_span_us(in.get(), in->streams[*stream]);
    // Times outside the window do not count. With a duration of 10 s, a track over 12 to 15 s or
    // one ending at 0 is refused, while one from -1 to 5 s is accepted.
    if (duration_us <= 0 || start >= duration_us || end <= std::max<int64_t>(start, 0) || end <= 0)
        return fail("Empty mux track");
    return in;
}

// Carries out one mux from start to end. The inputs are opened and checked before the output file
// is created, so a missing or empty track leaves no file behind.
class Muxer {
public:
    Result<void> run(const char* video, const char* audio_source, const char* extra_audio, int32_t audio_track,
                     const char* output, int64_t duration_us) {
        // Stored first because add_audio checks its tracks against it.
        duration_us_ = duration_us;
        video_in_ = TRY(open_track(video, AVMEDIA_TYPE_VIDEO, 0, duration_us, &video_stream_));
        if (extra_audio) TRY(add_audio(extra_audio, 0));
        if (audio_track >= 0) TRY(add_audio(audio_source, uint32_t(audio_track)));
        TRY(open_output(output));
        // The whole video goes out before any audio. av_write_frame passes packets straight to the
        // muxer, so none are queued waiting for the other stream.
        TRY(copy_video());
        if (!inputs_.empty()) TRY(mix_audio());
        int rc = av_write_trailer(out_.get());
        if (rc < 0) return fail(av_error_text(rc));
        return {};
    }

private:
    Result<void> add_audio(const char* path, uint32_t ordinal) {
        MixInput m;
        m.in = TRY(open_track(path, AVMEDIA_TYPE_AUDIO, ordinal, duration_us_, &m.stream));
        m.dec = TRY(open_decoder(m.in->streams[m.stream]));
        inputs_.push_back(std::move(m));
        return {};
    }

    Result<void> open_output(const char* output) {
        auto fd = sys::open(output, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (!fd) return std::unexpected(std::move(fd).error());
        fd->reset();
        // The muxer reopens its file by name to move the index to the front.
        out_ = TRY(alloc_output("mp4", output));
        int rc = avio_open(&out_->pb, output, AVIO_FLAG_WRITE);
        if (rc < 0) return fail(av_error_text(rc));

        const AVStream* vin = video_in_->streams[video_stream_];
        video_out_ = avformat_new_stream(out_.get(), nullptr);
        if (!video_out_ || avcodec_parameters_copy(video_out_->codecpar, vin->codecpar) < 0)
            return fail("Cannot create export session");
        // The tag belongs to the source container and may not be valid in MP4; zero lets the muxer
        // choose a fitting one.
        video_out_->codecpar->codec_tag = 0;
        video_out_->time_base = vin->time_base;

        // With no audio inputs the output gets no audio stream at all, and run skips the mix.
        if (!inputs_.empty()) {
            const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
            if (!aac) return fail("Cannot create export session");
            aac_ = TRY(alloc_codec(aac));
            aac_->sample_rate = kMuxRate;
            aac_->sample_fmt = AV_SAMPLE_FMT_FLTP;
            aac_->ch_layout = AV_CHANNEL_LAYOUT_STEREO;
            aac_->bit_rate = kMuxAudioBitRate;
            aac_->time_base = AVRational{1, kMuxRate};
            if (out_->oformat->flags & AVFMT_GLOBALHEADER) aac_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            if (avcodec_open2(aac_.get(), aac, nullptr) < 0) return fail("Cannot create export session");
            audio_out_ = avformat_new_stream(out_.get(), nullptr);
            if (!audio_out_ || avcodec_parameters_from_context(audio_out_->codecpar, aac_.get()) < 0)
                return fail("Cannot create export session");
            audio_out_->time_base = aac_->time_base;
        }
        // The index goes to the front of the file, so a player can start
        // before it has the whole file.
        DictPtr opts = make_dict({{"movflags", "+faststart"}});
        if ((rc = avformat_write_header(out_.get(), in_out(opts))) < 0) return fail(av_error_text(rc));
        return {};
    }

    // The encoded video is copied as it is, cut to the window.
    Result<void> copy_video() {
        auto packet = TRY(alloc_packet());
        const AVStream* vin = video_in_->streams[video_stream_];
        int64_t end = av_rescale_q(duration_us_, AVRational{1, 1'000'000}, vin->time_base);
        for (;;) {
            int rc = av_read_frame(video_in_.get(), packet.get());
            if (rc == AVERROR_EOF) return {};
            if (rc < 0) return fail(av_error_text(rc));
            // A packet past the end is skipped without stopping, because packets are in decoding
            // order and one with an earlier display time may still follow.
            if (packet->stream_index != video_stream_ || packet->pts == AV_NOPTS_VALUE || packet->pts < 0 ||
                packet->pts >= end) {
                av_packet_unref(packet.get());
                continue;
            }
            // Shortens the packet that crosses the end. With an end of 900,000, a packet at
            // 898,500 lasting 3000 is cut to 1500.
            if (packet->pts + packet->duration > end) packet->duration = end - packet->pts;
            packet->stream_index = video_out_->index;
            av_packet_rescale_ts(packet.get(), vin->time_base, video_out_->time_base);
            // The byte position refers to the source file and means nothing in the output, so it
            // is marked unknown.
            packet->pos = -1;
            rc = av_write_frame(out_.get(), packet.get());
            av_packet_unref(packet.get());
            if (rc < 0) return fail(av_error_text(rc));
        }
    }

    // Builds one buffer source per input, brings each to 48 kHz stereo float, mixes them, cuts the
    // result to the window and ends in a sink that mix_audio reads.
    Result<void> build_graph() {
        graph_.reset(avfilter_graph_alloc());
        if (!graph_) return fail("Cannot create export session");
        AVFilterInOut* outputs = nullptr;
        std::string spec;
        for (size_t i = 0; i < inputs_.size(); ++i) {
            MixInput& m = inputs_[i];
            char layout[128] = "";
            av_channel_layout_describe(&m.dec->ch_layout, layout, sizeof(layout));
            // The time base of one sample has to match the unit in which feed sets the frame
            // times.
            std::string args = "time_base=1/" + std::to_string(m.dec->sample_rate) +
                               ":sample_rate=" + std::to_string(m.dec->sample_rate) + ":sample_fmt=" +
                               av_get_sample_fmt_name(m.dec->sample_fmt) + ":channel_layout=" + layout;
            std::string name = "in" + std::to_string(i);
            if (avfilter_graph_create_filter(&m.source, avfilter_get_by_name("abuffer"), name.c_str(), args.c_str(),
                                             nullptr, graph_.get()) < 0)
                return fail("Cannot create export session");
            AVFilterInOut* io = avfilter_inout_alloc();
            if (!io) return fail("Cannot create export session");
            io->name = av_strdup(name.c_str());
            io->filter_ctx = m.source;
            io->pad_idx = 0;
            io->next = outputs;
            outputs = io;
            // Gaps (and a late start) become silence, so every source keeps
            // its own place on the timeline.
            spec += "[" + name + "]aresample=async=1:first_pts=0,aformat=sample_fmts=fltp:sample_rates=" +
                    std::to_string(kMuxRate) + ":channel_layouts=stereo[a" + std::to_string(i) + "];";
        }
        InOutPtr outputs_owner(outputs);
        for (size_t i = 0; i < inputs_.size(); ++i) spec += "[a" + std::to_string(i) + "]";
        // normalize=0 adds the sources at their own levels instead of scaling them down by their
        // number. Two inputs and 10 s give amix=inputs=2, and the cut falls at sample 480,000.
        spec += "amix=inputs=" + std::to_string(inputs_.size()) + ":duration=longest:normalize=0,atrim=end_sample=" +
                std::to_string(div_round(__int128(duration_us_) * kMuxRate, 1'000'000)) + "[out]";
        if (avfilter_graph_create_filter(&sink_, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr,
                                         graph_.get()) < 0)
            return fail("Cannot create export session");
        AVFilterInOut* sink_io = avfilter_inout_alloc();
        if (!sink_io) return fail("Cannot create export session");
        sink_io->name = av_strdup("out");
        sink_io->filter_ctx = sink_;
        sink_io->pad_idx = 0;
        InOutPtr inputs_owner(sink_io);
        // The lists are named from outside the spec: the sources' outputs feed [in0], [in1], and
        // [out] feeds the sink's input. The parser takes and rewrites both pointers, so ownership
        // is released here and whatever remains is freed by hand afterwards.
        AVFilterInOut* ins = inputs_owner.release();
        AVFilterInOut* outs = outputs_owner.release();
        int rc = avfilter_graph_parse_ptr(graph_.get(), spec.c_str(), &ins, &outs, nullptr);
        avfilter_inout_free(&ins);
        avfilter_inout_free(&outs);
        if (rc < 0) return failf("Cannot create export session: {}", av_error_text(rc));
        if ((rc = avfilter_graph_config(graph_.get(), nullptr)) < 0)
            return failf("Cannot create export session: {}", av_error_text(rc));
        // The AAC encoder takes frames of a fixed sample count, except for a shorter last one, so
        // the sink regroups the mix to that size.
        av_buffersink_set_frame_size(sink_, unsigned(aac_->frame_size));
        return {};
    }

    // Decodes one more piece of an input into its buffer source; false once
    // the input has ended (and the source was told so).
    Result<void> feed(MixInput& m, AVPacket* packet, AVFrame* frame) {
        // Each call sends one packet of the wanted stream, or the end, and passes on all frames
        // that result. The end is reported through m.done, not the return value.
        const AVStream* st = m.in->streams[m.stream];
        for (;;) {
            int rc = av_read_frame(m.in.get(), packet);
            if (rc == AVERROR_EOF) {
                avcodec_send_packet(m.dec.get(), nullptr);
            } else if (rc < 0) {
                return fail(av_error_text(rc));
            } else if (packet->stream_index != m.stream) {
                av_packet_unref(packet);
                continue;
            } else {
                rc = avcodec_send_packet(m.dec.get(), packet);
                av_packet_unref(packet);
                if (rc < 0 && rc != AVERROR(EAGAIN)) return fail(av_error_text(rc));
            }
            bool ended = false;
            for (;;) {
                int got = avcodec_receive_frame(m.dec.get(), frame);
                if (got == AVERROR(EAGAIN)) break;
                if (got == AVERROR_EOF) {
                    ended = true;
                    break;
                }
                if (got < 0) return fail(av_error_text(got));
                int64_t ts = frame->best_effort_timestamp;
                // Converts from stream ticks to a count of samples: 90,000 ticks of 1/90000 s at
                // 48 kHz become 48,000.
                frame->pts = ts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                                  : av_rescale_q(ts, st->time_base, AVRational{1, frame->sample_rate});
                // With KEEP_REF the graph takes its own reference, so this frame stays with the
                // caller and is released below.
                if (av_buffersrc_add_frame_flags(m.source, frame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0)
                    return fail("Cannot create export session");
                av_frame_unref(frame);
            }
            if (ended) {
                m.done = true;
                // A null frame closes this source. The mix then carries on with the others, since
                // it lasts as long as the longest input.
                if (av_buffersrc_add_frame(m.source, nullptr) < 0) return fail("Cannot create export session");
            }
            return {};
        }
    }

    // Encodes one mixed frame and writes the packets that are ready. A null frame flushes the
    // encoder instead, which must happen before run writes the trailer.
    Result<void> encode(AVFrame* frame, AVPacket* packet) {
        int rc = avcodec_send_frame(aac_.get(), frame);
        if (rc < 0) return fail(av_error_text(rc));
        for (;;) {
            rc = avcodec_receive_packet(aac_.get(), packet);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
            if (rc < 0) return fail(av_error_text(rc));
            packet->stream_index = audio_out_->index;
            av_packet_rescale_ts(packet, aac_->time_base, audio_out_->time_base);
            rc = av_write_frame(out_.get(), packet);
            av_packet_unref(packet);
            if (rc < 0) return fail(av_error_text(rc));
        }
    }

    Result<void> mix_audio() {
        TRY(build_graph());
        auto packet = TRY(alloc_packet());
        auto frame = TRY(alloc_frame());
        auto mixed = TRY(alloc_frame());
        int64_t next_pts = 0;
        for (;;) {
            int rc = av_buffersink_get_frame(sink_, mixed.get());
            if (rc == 0) {
                // Times are counted anew in samples, the encoder's time base: with frames of 1024
                // they run 0, 1024, 2048.
                mixed->pts = next_pts;
                next_pts += mixed->nb_samples;
                auto r = encode(mixed.get(), packet.get());
                // Released before the result is checked, so the frame is blank for the next round
                // and is not kept on failure.
                av_frame_unref(mixed.get());
                TRY(std::move(r));
                continue;
            }
            if (rc == AVERROR_EOF) break;
            if (rc != AVERROR(EAGAIN)) return fail(av_error_text(rc));
            // The mix wants more: feed the input it is waiting for.
            MixInput* wanted = nullptr;
            unsigned most = 0;
            for (auto& m : inputs_) {
                if (m.done) continue;
                // Counts how often the graph asked this source for a frame and found none, so the
                // highest count marks the input holding up the mix. The first unfinished input is
                // chosen even at 0, which keeps the loop moving.
                unsigned failed = av_buffersrc_get_nb_failed_requests(m.source);
                if (!wanted || failed > most) {
                    wanted = &m;
                    most = failed;
                }
            }
            // The sink wants more although all inputs have ended; without this exit the loop would
            // spin forever.
            if (!wanted) return fail("Cannot create export session");
            TRY(feed(*wanted, packet.get(), frame.get()));
        }
        return encode(nullptr, packet.get());
    }

    int64_t duration_us_ = 0;
    InputPtr video_in_;
    int video_stream_ = -1;
    std::vector<MixInput> inputs_;
    OutputPtr out_;
    AVStream* video_out_ = nullptr;
    AVStream* audio_out_ = nullptr;
    CodecPtr aac_;
    FilterGraphPtr graph_;
    AVFilterContext* sink_ = nullptr;
};

Result<void> inspect(const char* path, int64_t* duration_us, uint32_t* video_tracks, uint32_t* audio_tracks,
                     int64_t* video_end_us) {
    auto in = TRY(open_input(path));
    if (avformat_find_stream_info(in.get(), nullptr) < 0) return fail("Invalid media duration");
    // The duration is the latest end of any stream, the video end that of video streams alone.
    // With video ending at 9.9 s and audio at 10 s they are 10,000,000 and 9,900,000.
    int64_t end = 0, video_end = 0;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        int64_t stream_end = stream_span_us(in.get(), in->streams[i]).second;
        end = std::max(end, stream_end);
        if (in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) video_end = std::max(video_end, stream_end);
    }
    if (end <= 0) return fail("Invalid media duration");
    *duration_us = end;
    *video_end_us = video_end;
    *video_tracks = count_streams(in.get(), AVMEDIA_TYPE_VIDEO);
    *audio_tracks = count_streams(in.get(), AVMEDIA_TYPE_AUDIO);
    return {};
}

}  // namespace

// Eight bits per pixel each second, but at least 2 Mbit/s. 1920 by 1080 gives 16,588,800, while
// 320 by 240 would give 614,400 and is raised to 2,000,000. The cast comes first so that the
// product is formed in 64 bits.
int64_t vd_pm_bit_rate(uint32_t width, uint32_t height) {
    return std::max<int64_t>(int64_t(width) * height * 8, 2'000'000);
}

// Returns a handle even when opening fails; the reason is kept in it for vd_pm_message, and the
// caller still has to free it. The writer, mux and inspect calls work the same way.
VDPersonaMedia* vd_pm_reader(const char* path, uint32_t track, bool audio) {
    quiet_ffmpeg_logs();
    auto* m = new VDPersonaMedia(VDPersonaMedia::Kind::Reader);
    m->audio = audio;
    if (!path) m->set_error("Cannot decode media track");
    else m->ok(open_reader(*m, path, track));
    return m;
}

// Returns 1 with an item, 0 at the end and -1 on failure. The bytes belong to the handle and hold
// until the next call or vd_pm_free; for audio, width and height are 0.
int32_t vd_pm_next(VDPersonaMedia* m, const uint8_t** bytes, size_t* length, uint32_t* width, uint32_t* height,
                   int64_t* time_value, int32_t* timescale) {
    if (!m || m->error || !m->reader || !bytes || !length || !width || !height || !time_value || !timescale) return -1;
    auto r = next_item(*m, time_value, timescale, width, height);
    if (!m->ok(r)) return -1;
    if (*r == 0) return 0;
    *bytes = m->bytes.data();
    *length = m->bytes.size();
    return 1;
}

VDPersonaMedia* vd_pm_writer(const char* path, uint32_t width, uint32_t height) {
    quiet_ffmpeg_logs();
    auto* m = new VDPersonaMedia(VDPersonaMedia::Kind::Writer);
    if (!path) m->set_error("Cannot create video encoder");
    else m->ok(open_writer(*m, path, width, height));
    return m;
}

// A refused frame, such as one with a repeated time or another size, puts the whole writer in
// error, so later pushes and the finish do nothing.
int32_t vd_pm_push(VDPersonaMedia* m, const uint8_t* rgb, uint32_t width, uint32_t height, int64_t time_value,
                   int32_t timescale) {
    if (!m || m->error || !m->writer || m->writer->done) return -1;
    return m->ok(push_frame(*m->writer, rgb, width, height, time_value, timescale)) ? 1 : -1;
}

// Reports nothing itself: success shows as status 1 and failure as -1. A second call after success
// has no effect.
void vd_pm_finish(VDPersonaMedia* m, int64_t end_us) {
    if (!m || m->error || !m->writer || m->writer->done) return;
    m->ok(finish_writer(*m->writer, end_us));
}

// For a writer, 0 means open but not finished. Readers and inspections have no such state and give
// -1 even without an error.
int32_t vd_pm_status(VDPersonaMedia* m) {
    if (!m || m->error) return -1;
    switch (m->kind) {
        case VDPersonaMedia::Kind::Writer: return m->writer && m->writer->done ? 1 : 0;
        case VDPersonaMedia::Kind::Mux: return m->done ? 1 : 0;
        default: return -1;
    }
}

VDPersonaMedia* vd_pm_mux(const char* video, const char* audio_source, const char* extra_audio, int32_t audio_track,
                          const char* output, int64_t duration_us) {
    quiet_ffmpeg_logs();
    auto* m = new VDPersonaMedia(VDPersonaMedia::Kind::Mux);
    // A negative audio_track means that the source's own audio is left out, so audio_source may be
    // null then. extra_audio may be null in any case.
    if (!video || !output || (audio_track >= 0 && !audio_source)) {
        m->set_error("Required mux track missing");
        return m;
    }
    // Local to the call, so the inputs, decoders and filter graph are released before the handle
    // reaches the caller.
    Muxer muxer;
    m->done = m->ok(muxer.run(video, audio_source, extra_audio, audio_track, output, duration_us));
    return m;
}

VDPersonaMedia* vd_pm_inspect(const char* path, int64_t* duration_us, uint32_t* video_tracks,
                              uint32_t* audio_tracks, int64_t* video_end_us) {
    quiet_ffmpeg_logs();
    auto* m = new VDPersonaMedia(VDPersonaMedia::Kind::Inspect);
    // Results are gathered in locals and copied out only on success. A failed inspection leaves
    // the caller's variables untouched, and any of the pointers may be null.
    int64_t d = 0, ve = 0;
    uint32_t v = 0, a = 0;
    if (!path) m->set_error("Invalid media duration");
    else if (m->ok(inspect(path, &d, &v, &a, &ve))) {
        if (video_end_us) *video_end_us = ve;
        if (duration_us) *duration_us = d;
        if (video_tracks) *video_tracks = v;
        if (audio_tracks) *audio_tracks = a;
    }
    return m;
}

// Accepts a null handle and one without an error; both give the general message.
void vd_pm_message(VDPersonaMedia* m, char* text, size_t size) {
    write_error_text(text, size, m && m->error ? std::string_view(*m->error) : std::string_view(kFallbackMessage));
}

void vd_pm_free(VDPersonaMedia* m) { delete m; }
