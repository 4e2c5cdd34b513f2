#include "native/writer/mp4_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <libyuv/convert_from_argb.h>

#include "native/core/ffmpeg.hpp"
#include "native/core/ffmpeg_log.hpp"
#include "native/core/queue.hpp"
#include "native/core/mp4_extent.hpp"
#include "native/writer/fragments.hpp"
#include "base/lines.hpp"
#include "base/sys/cores.hpp"
#include "base/sys/reserved_file.hpp"
#include "base/sys/fd_path.hpp"
#include "base/sys/sys.hpp"
#include "base/thread.hpp"

namespace virodada::media {

namespace {

constexpr int kAacFrame = 1024;
// The x264 preset: fast enough to keep up with 30 frames a second of a 4K
// canvas on a laptop while leaving the rest of the encoder's defaults alone.
constexpr const char* kX264Preset = "veryfast";
// Pixels one x264 thread keeps up with at 30 frames a second, with
// room for a busy machine.
constexpr int64_t kPixelsPerThread = 1'000'000;
constexpr int kMaxThreads = 8;
// Frame threads for larger canvases, one a core: each keeps pictures of its
// own, so more than the cores only add memory (3840 × 2160 on 8 cores lost
// more pictures on 12 than on 8, in 300 MiB more), and past this a take's
// memory does not grow with the machine's cores.
constexpr int kMaxFrameThreads = 12;
// Full HD and smaller may take slice threads below `kManyCores`.
constexpr int64_t kAlwaysSlicedPixels = 1920 * 1080;
// From here on the cores are enough for slices up to `kMaxThreads`.
constexpr int kManyCores = 8;
// Converted pictures that may wait for a track's encoder: half a second at
// 30 frames a second, and no more than 200 MiB of them a track (all sixteen
// at 3840 × 2160, where eight still lost a few to x264's start on a busy
// machine; an editable take has two tracks), so a canvas that is briefly too
// much for the encoder keeps its pictures while a take's memory stays
// bounded.
constexpr int kMaxWaitingPictures = 16;
// Encoded packets that may wait for a disk that takes nothing: tens of
// seconds of a busy screen's video and all its sound.
constexpr int64_t kMaxWaitingPacketBytes = 64ll << 20;
constexpr int64_t kMaxWaitingBytes = 200ll << 20;

}  // namespace

namespace {

std::atomic<bool> g_measuring{false};
std::atomic<int> g_measured_count{0};
std::atomic<bool> g_measured_sliced{true};

int64_t slices_wanted(int width, int height) {
    return (int64_t(width) * height + kPixelsPerThread - 1) / kPixelsPerThread;
}

int max_slice_threads(int cores) { return std::max(2, std::min(cores, kMaxThreads)); }

}  // namespace

// Measured with bench/writer, 10-s runs at 30 frames a second (the table in
// docs/architecture.md): on 2 to 6 cores slice threads lose pictures past
// full HD where frame threads, as many as the cores, keep them all, and
// more frame threads than cores only add memory; full HD keeps up on
// slices from 4 cores on, with half the memory. From 8 cores slices keep up
// to 8 megapixels (2560 × 1600 on 8 and on 15 cores kept every picture). One core
// keeps up with nothing past 720p either way, so it takes the least memory.
X264Threads x264_thread_rule(int width, int height, int encoders, int cores) {
    if (g_measuring.load()) return {g_measured_count.load(), g_measured_sliced.load()};
    cores = cores > 0 ? cores : sys::usable_cores();
    const int each = std::max(1, cores / std::max(1, encoders));
    const int64_t wanted = slices_wanted(width, height);
    const X264Threads slices{int(std::clamp<int64_t>(wanted, 2, max_slice_threads(each))), true};
    if (wanted <= 1 || each == 1) return slices;
    if (each >= kManyCores) {
        if (wanted <= max_slice_threads(each)) return slices;
        return {std::clamp(each, 1, kMaxFrameThreads), false};
    }
    if (int64_t(width) * height <= kAlwaysSlicedPixels && wanted <= each - 1) return slices;
    return {each == 2 ? 3 : each, false};
}

void measure_x264_threads(std::optional<X264Threads> threads) {
    if (threads) {
        g_measured_count.store(threads->count);
        g_measured_sliced.store(threads->sliced);
    }
    g_measuring.store(bool(threads));
}

struct Mp4Output::Track {
    bool video = false;
    AVStream* stream = nullptr;
    CodecPtr codec;
    FramePtr frame;
    PacketPtr packet;
    // video, on the appending thread
    SwsPtr sws;
    AVPixelFormat sws_source = AV_PIX_FMT_NONE;
    int64_t last_pts = INT64_MIN;
    // Converted pictures; one is free again once the encoder has taken it
    // (x264 copies what it is given). `last` refers to the latest picture
    // encoded on this track, kept for a repeat.
    std::vector<FramePtr> pictures;
    FramePtr last;
    int max_waiting = 2;
    int sws_threads = 1;
    std::atomic<int> waiting{0};
    // Told each time the encoder has taken a picture.
    std::mutex room_lock;
    std::condition_variable room;
    std::function<void()> hook;
    // video, on the encoder thread
    std::deque<std::pair<int64_t, int64_t>> durations;  // pts → duration, in codec time base
    // audio
    AudioFifoPtr fifo;
    int64_t next_index = 0;     // first sample index not yet handed to the fifo
    int64_t encoded = 0;        // samples sent to the encoder
    int64_t last_end = 0;       // end of the last packet written, in samples
    // Last: stopped first, so no picture is encoded with a released codec.
    std::unique_ptr<SerialQueue> encoder;
};

Result<std::unique_ptr<Mp4Output>> Mp4Output::create(const std::string& path) {
    // A recording never replaces a file that is already there; the empty
    // file its take reserved for it before the countdown is its own. From
    // here on the file is reached by this descriptor only: its name may
    // lead elsewhere a moment later.
    sys::Fd file;
    if (auto reserved = sys::take_reserved(path)) {
        file = std::move(*reserved);
    } else {
        auto made = sys::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (!made) return std::unexpected(std::move(made).error().add_context(fmt::format("create {}", path)));
        file = std::move(*made);
    }

    media::quiet_ffmpeg_logs();
    std::unique_ptr<Mp4Output> out(new Mp4Output());
    out->path_ = path;
    out->file_ = std::move(file);
    out->mux_ = std::make_unique<SerialQueue>("virodada.media.writer.mux");
    auto fmt = alloc_output("mp4", nullptr);
    if (!fmt) {
        out->remove_file();
        return failf("create MPEG-4 muxer: {}", fmt.error().message());
    }
    out->fmt_ = std::move(*fmt);
    // The muxer writes through the descriptor's own file, wherever it is.
    const std::string through = fmt::format("/proc/self/fd/{}", out->file_.get());
    int rc = avio_open(&out->fmt_->pb, through.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) {
        out->remove_file();
        return failf("open {}: {}", path, av_error_text(rc));
    }
    // Each packet goes to the kernel as soon as the muxer writes it, so a
    // killed process leaves every finished fragment in the file.
    out->fmt_->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    return out;
}

Result<sys::Fd> Mp4Output::dup_file() const {
    if (!file_.valid()) return fail("the recording's file is no longer held");
    int copy = ::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(Error::from_errno(errno).add_context("hold the recording's file"));
    return sys::Fd(copy);
}

Mp4Output::~Mp4Output() {
    if (status_ == Status::Writing || status_ == Status::Created || status_ == Status::Failed) cancel();
    // A failed file's encoders may still hold pictures; they stop before the
    // locks, the error and the muxer they use go.
    for (auto& t : tracks_) t->encoder.reset();
}

Result<int> Mp4Output::add_video(int width, int height, int timescale, bool enabled, int encoders) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return fail("H.264 encoder libx264 not available");
    auto t = std::make_unique<Track>();
    t->video = true;
    t->codec = TRY(alloc_codec(codec));
    t->frame = TRY(alloc_frame());
    t->packet = TRY(alloc_packet());
    AVCodecContext* c = t->codec.get();
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, timescale};
    c->framerate = AVRational{kExpectedFrameRate, 1};
    c->max_b_frames = 0;  // no frame reordering
    c->gop_size = kMaxKeyInterval;
    // Slice threads share one picture in flight; x264's automatic frame
    // threads (1.5 × cores) each keep pictures of their own, hundreds of MiB
    // at 1080p, for no gain in speed. Only canvases too large for the slice
    // threads the machine has need the frame threads' overlap to keep up.
    const int cores = sys::usable_cores();
    const X264Threads threads = x264_thread_rule(width, height, encoders, cores);
    c->thread_count = threads.count;
    c->thread_type = threads.sliced ? FF_THREAD_SLICE : FF_THREAD_FRAME;
    t->sws_threads = threads.count;
    if (fmt_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    DictPtr opts = make_dict({{"preset", kX264Preset}});
    // x264 starts its threads as it opens, on the thread that opens it, and
    // they take that thread's nice value: opened on the encoder's own
    // thread, all of them run below the capture, the audio and the writer.
    t->encoder = std::make_unique<SerialQueue>("virodada.media.writer.encode");
    int rc = 0;
    t->encoder->sync([&] {
        if (auto lowered = lower_current_thread_priority(kEncoderNiceSteps); !lowered && !lowered_refusal_said_) {
            lowered_refusal_said_ = true;
            linef("virodada: screen encoder priority left as it was: {}", lowered.error().message());
        }
        rc = avcodec_open2(c, codec, in_out(opts));
    });
    if (rc < 0) return failf("open H.264 encoder at {}x{}: {}", width, height, av_error_text(rc));
    if (!threads_said_) {
        threads_said_ = true;
        linef("virodada: screen encoder: x264 with {} {} threads for {}x{} on {} cores", threads.count,
              threads.sliced ? "slice" : "frame", width, height, cores);
    }

    const int64_t picture_bytes = int64_t(width) * height * 3 / 2;
    t->max_waiting = int(std::clamp<int64_t>(kMaxWaitingBytes / picture_bytes, 2, kMaxWaitingPictures));

    t->stream = avformat_new_stream(fmt_.get(), nullptr);
    if (!t->stream) return fail("add video stream");
    t->stream->time_base = c->time_base;
    t->stream->disposition = enabled ? AV_DISPOSITION_DEFAULT : 0;
    if ((rc = avcodec_parameters_from_context(t->stream->codecpar, c)) < 0)
        return failf("video stream parameters: {}", av_error_text(rc));
    tracks_.push_back(std::move(t));
    return int(tracks_.size() - 1);
}

Result<int> Mp4Output::add_audio(bool enabled) {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) return fail("AAC encoder not available");
    auto t = std::make_unique<Track>();
    t->codec = TRY(alloc_codec(codec));
    t->frame = TRY(alloc_frame());
    t->packet = TRY(alloc_packet());
    t->fifo = TRY(alloc_audio_fifo(AV_SAMPLE_FMT_FLTP, kAudioChannels, 4 * kAacFrame));
    AVCodecContext* c = t->codec.get();
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = kAudioRate;
    av_channel_layout_default(&c->ch_layout, kAudioChannels);
    c->bit_rate = kAudioBitRate;
    c->time_base = AVRational{1, kAudioRate};
    if (fmt_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    DictPtr opts = make_dict({{"aac_coder", kAacCoder}});
    int rc = avcodec_open2(c, codec, in_out(opts));
    if (rc < 0) return failf("open AAC encoder: {}", av_error_text(rc));

    t->frame->format = c->sample_fmt;
    t->frame->sample_rate = kAudioRate;
    av_channel_layout_copy(&t->frame->ch_layout, &c->ch_layout);
    t->frame->nb_samples = kAacFrame;
    if ((rc = av_frame_get_buffer(t->frame.get(), 0)) < 0) return failf("allocate audio frame: {}", av_error_text(rc));

    t->stream = avformat_new_stream(fmt_.get(), nullptr);
    if (!t->stream) return fail("add audio stream");
    t->stream->time_base = c->time_base;
    t->stream->disposition = enabled ? AV_DISPOSITION_DEFAULT : 0;
    if ((rc = avcodec_parameters_from_context(t->stream->codecpar, c)) < 0)
        return failf("audio stream parameters: {}", av_error_text(rc));
    tracks_.push_back(std::move(t));
    return int(tracks_.size() - 1);
}

std::string Mp4Output::error() const {
    std::lock_guard lock(error_lock_);
    return error_;
}

Result<void> Mp4Output::failed(std::string text) {
    {
        std::lock_guard lock(error_lock_);
        if (error_.empty()) error_ = text;
    }
    status_ = Status::Failed;
    return std::unexpected(Error(std::move(text)));
}

Result<void> Mp4Output::start() {
    if (status_ != Status::Created) return fail("Writer is not writing");
    std::string fragment = std::to_string(kFragmentMicros);
    DictPtr opts = make_dict({{"movflags", "empty_moov+default_base_moof"}, {"frag_duration", fragment.c_str()}});
    // The muxer writes the header of a fragmented file before it knows the
    // file's length and leaves no room to state it: the header is taken in
    // memory and written with room for the length, filled in at the end.
    AVIOContext* file = fmt_->pb;
    AVIOContext* held = nullptr;
    if (int rc = avio_open_dyn_buf(&held); rc < 0)
        return failed(fmt::format("write MPEG-4 header: {}", av_error_text(rc)));
    fmt_->pb = held;
    int rc = avformat_write_header(fmt_.get(), in_out(opts));
    uint8_t* bytes = nullptr;
    const int length = avio_close_dyn_buf(held, &bytes);
    fmt_->pb = file;
    std::unique_ptr<uint8_t, decltype(&av_free)> owned(bytes, &av_free);
    if (rc < 0) return failed(fmt::format("write MPEG-4 header: {}", av_error_text(rc)));
    const std::string_view header(reinterpret_cast<const char*>(bytes), size_t(std::max(length, 0)));
    const auto roomy = header_with_room_for_length(header);
    const std::string_view written = roomy ? std::string_view(*roomy) : header;
    avio_write(file, reinterpret_cast<const unsigned char*>(written.data()), int(written.size()));
    avio_flush(file);
    if (file->error < 0) return failed(fmt::format("write MPEG-4 header: {}", av_error_text(file->error)));
    header_written_ = true;
    status_ = Status::Writing;
    return {};
}

// Packets go to the file on the muxer's own thread: an encoder never holds
// another back while it writes, and neither does a disk that stalls (the
// kernel throttling a busy machine's writes for seconds), so the writer
// queue goes on taking the take's sound. A write that fails stops the file;
// the appending side sees it in `status`.
Result<void> Mp4Output::write_packet(Track& t, AVPacket* pkt) {
    pkt->stream_index = t.stream->index;
    av_packet_rescale_ts(pkt, t.codec->time_base, t.stream->time_base);
    AVPacket* queued = av_packet_alloc();
    if (!queued) return failed("out of memory");
    av_packet_move_ref(queued, pkt);
    const int64_t bytes = queued->size;
    if (mux_waiting_bytes_.fetch_add(bytes) + bytes > kMaxWaitingPacketBytes) {
        mux_waiting_bytes_.fetch_sub(bytes);
        av_packet_free(&queued);
        return failed(fmt::format("write media: the disk took nothing for too long ({} MiB waiting)",
                                  kMaxWaitingPacketBytes >> 20));
    }
    mux_->async([this, queued, bytes]() mutable {
        int rc = 0;
        if (status_ == Status::Writing) {
            std::lock_guard lock(mux_lock_);
            rc = av_interleaved_write_frame(fmt_.get(), queued);
        }
        av_packet_free(&queued);
        mux_waiting_bytes_.fetch_sub(bytes);
        if (rc < 0) (void)failed(fmt::format("write media: {}", av_error_text(rc)));
    });
    return {};
}

Result<void> Mp4Output::drain(Track& t, bool flush) {
    if (flush) {
        int rc = avcodec_send_frame(t.codec.get(), nullptr);
        if (rc < 0 && rc != AVERROR_EOF) return failed(fmt::format("flush encoder: {}", av_error_text(rc)));
    }
    for (;;) {
        int rc = avcodec_receive_packet(t.codec.get(), t.packet.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
        if (rc < 0) return failed(fmt::format("encode: {}", av_error_text(rc)));
        if (t.video) {
            // x264 does not carry durations through; the appended timing does.
            while (!t.durations.empty() && t.durations.front().first < t.packet->pts) t.durations.pop_front();
            if (!t.durations.empty() && t.durations.front().first == t.packet->pts) {
                t.packet->duration = t.durations.front().second;
                t.durations.pop_front();
            }
        } else {
            // FFmpeg writes no edit list in fragmented files, so the encoder's
            // priming packet (before index 0) would play first and push the
            // whole track 1024 samples late. Leaving it out puts sample 0 of
            // the take at time 0, beside the first screen frame.
            if (t.packet->pts < 0) {
                av_packet_unref(t.packet.get());
                continue;
            }
            // The last packets end where the captured audio ends.
            int64_t end = std::min(t.packet->pts + t.packet->duration, t.encoded);
            t.packet->duration = std::max<int64_t>(end - t.packet->pts, 0);
            t.last_end = end;
        }
        auto r = write_packet(t, t.packet.get());
        av_packet_unref(t.packet.get());
        if (!r) return r;
    }
}

bool Mp4Output::video_room(int track) const {
    const Track& tr = *tracks_.at(track);
    return tr.video && tr.waiting.load() < tr.max_waiting;
}

int Mp4Output::waiting_pictures(int track) const { return tracks_.at(track)->max_waiting; }

uint32_t Mp4Output::video_waiting(int track) const { return uint32_t(std::max(0, tracks_.at(track)->waiting.load())); }

bool Mp4Output::wait_video_room(int track, std::chrono::steady_clock::time_point until) {
    Track& tr = *tracks_.at(track);
    if (!tr.video) return false;
    std::unique_lock lock(tr.room_lock);
    return tr.room.wait_until(lock, until, [&] { return tr.waiting.load() < tr.max_waiting; });
}

void Mp4Output::set_encode_hook(int track, std::function<void()> hook) {
    Track& tr = *tracks_.at(track);
    tr.encoder->sync([&] { tr.hook = std::move(hook); });
}

Result<AVFrame*> Mp4Output::free_picture(Track& tr) {
    for (auto& f : tr.pictures)
        if (av_frame_is_writable(f.get())) return f.get();
    // Pictures are made only while the encoder is behind; how many can be
    // in use at once is bounded by the tracks' waiting pictures.
    auto f = alloc_frame();
    if (!f) return std::unexpected(failed("out of memory").error());
    AVCodecContext* c = tr.codec.get();
    (*f)->format = c->pix_fmt;
    (*f)->width = c->width;
    (*f)->height = c->height;
    if (int rc = av_frame_get_buffer(f->get(), 0); rc < 0)
        return std::unexpected(failed(fmt::format("allocate video frame: {}", av_error_text(rc))).error());
    tr.pictures.push_back(std::move(*f));
    return tr.pictures.back().get();
}

Result<void> Mp4Output::append_video(int track, const VideoFrame& frame, MediaTime t, MediaTime duration) {
    if (status_ != Status::Writing) return fail("Writer is not writing");
    Track& tr = *tracks_.at(track);
    AVCodecContext* c = tr.codec.get();
    if (frame.width() != c->width || frame.height() != c->height) return fail("screen frame is not canvas-sized");
    if (!video_room(track)) return fail("screen encoder is behind");
    AVFrame* out = TRY(free_picture(tr));
    AVPixelFormat src = av_format(frame.format());
    if (src == AV_PIX_FMT_BGRA) {
        // libyuv gives the same BT.601 video-range picture as swscale's
        // default, in a fraction of its time: swscale halves the chroma of
        // packed RGB in plain C, a fifth of a 1080p take's CPU.
        if (libyuv::ARGBToI420(frame.data(0), frame.stride(0), out->data[0], out->linesize[0], out->data[1],
                               out->linesize[1], out->data[2], out->linesize[2], c->width, c->height) != 0)
            return failed("convert screen frame");
        return queue_video(tr, out, t, duration);
    }
    if (!tr.sws || tr.sws_source != src) {
        // Colour conversion runs in slices on as many threads as the
        // encoder, so a 4K canvas does not hold up the writer queue and a
        // small one does not wake every core for each frame.
        tr.sws.reset();
        auto made = alloc_sws();
        if (!made) return failed("create screen colour converter");
        SwsContext* sws = made->get();
        av_opt_set_int(sws, "srcw", c->width, 0);
        av_opt_set_int(sws, "srch", c->height, 0);
        av_opt_set_int(sws, "src_format", src, 0);
        av_opt_set_int(sws, "dstw", c->width, 0);
        av_opt_set_int(sws, "dsth", c->height, 0);
        av_opt_set_int(sws, "dst_format", AV_PIX_FMT_YUV420P, 0);
        av_opt_set_int(sws, "sws_flags", SWS_BICUBIC, 0);
        av_opt_set_int(sws, "threads", tr.sws_threads, 0);
        if (sws_init_context(sws, nullptr, nullptr) < 0) return failed("create screen colour converter");
        tr.sws = std::move(*made);
        tr.sws_source = src;
    }
    auto wrapped = alloc_frame();
    if (!wrapped || !wrap_frame(wrapped->get(), frame)) return failed("out of memory");
    AVFrame* in = wrapped->get();
    int rc = sws_scale_frame(tr.sws.get(), out, in);
    if (rc < 0) return failed(fmt::format("convert screen frame: {}", av_error_text(rc)));
    return queue_video(tr, out, t, duration);
}

Result<void> Mp4Output::append_same_video(int track, int from, MediaTime t, MediaTime duration) {
    if (status_ != Status::Writing) return fail("Writer is not writing");
    Track& tr = *tracks_.at(track);
    const AVFrame* held = tracks_.at(from)->last.get();
    if (!held || !tr.video) return fail("no screen picture to repeat");
    if (held->width != tr.codec->width || held->height != tr.codec->height) return fail("no screen picture to repeat");
    if (!video_room(track)) return fail("screen encoder is behind");
    return queue_video(tr, const_cast<AVFrame*>(held), t, duration);
}

Result<void> Mp4Output::queue_video(Track& tr, AVFrame* picture, MediaTime t, MediaTime duration) {
    AVCodecContext* c = tr.codec.get();
    int64_t pts = t.convert(c->time_base.den).value;
    if (pts <= tr.last_pts) pts = tr.last_pts + 1;
    tr.last_pts = pts;
    MediaTime d = duration.numeric() && duration > MediaTime::zero() ? duration
                                                                       : MediaTime::make(1, kExpectedFrameRate);
    const int64_t ticks = std::max<int64_t>(1, d.convert(c->time_base.den).value);
    // The encoder and `last` each hold a reference of their own; the
    // picture is free for the next conversion once both have let go.
    FramePtr job(av_frame_clone(picture));
    FramePtr keep(av_frame_clone(picture));
    if (!job || !keep) return failed("out of memory");
    tr.last = std::move(keep);
    job->pts = pts;
    tr.waiting.fetch_add(1);
    std::shared_ptr<AVFrame> shared(job.release(), [](AVFrame* f) { av_frame_free(&f); });
    tr.encoder->async([this, &tr, shared, ticks]() mutable {
        if (tr.hook) tr.hook();
        tr.durations.emplace_back(shared->pts, ticks);
        encode_video(tr, shared.get());
        shared.reset();
        {
            std::lock_guard lock(tr.room_lock);
            tr.waiting.fetch_sub(1);
        }
        tr.room.notify_all();
    });
    return {};
}

// On the track's encoder thread. A failure stops the file; the appending
// side sees it in `status`.
void Mp4Output::encode_video(Track& tr, AVFrame* picture) {
    if (status_ != Status::Writing) return;
    int rc = avcodec_send_frame(tr.codec.get(), picture);
    if (rc < 0) {
        (void)failed(fmt::format("encode screen frame: {}", av_error_text(rc)));
        return;
    }
    (void)drain(tr, false);
}

Result<void> Mp4Output::encode_audio_frame(Track& tr, int samples) {
    int rc = av_frame_make_writable(tr.frame.get());
    if (rc < 0) return failed(fmt::format("audio frame: {}", av_error_text(rc)));
    tr.frame->nb_samples = samples;
    if (av_audio_fifo_read(tr.fifo.get(), reinterpret_cast<void**>(tr.frame->data), samples) != samples)
        return failed("read audio queue");
    tr.frame->pts = tr.encoded;
    tr.encoded += samples;
    rc = avcodec_send_frame(tr.codec.get(), tr.frame.get());
    if (rc < 0) return failed(fmt::format("encode audio: {}", av_error_text(rc)));
    return drain(tr, false);
}

Result<void> Mp4Output::append_audio(int track, const float* frames, int64_t count, int64_t start) {
    if (status_ != Status::Writing) return fail("Writer is not writing");
    Track& tr = *tracks_.at(track);
    if (start != tr.next_index) return fail("audio does not follow on");
    tr.next_index = start + count;
    if (session_end_samples_ >= 0) count = std::clamp<int64_t>(session_end_samples_ - start, 0, count);
    if (count <= 0) return {};
    float left[480], right[480];
    for (int64_t done = 0; done < count;) {
        int64_t n = std::min<int64_t>(480, count - done);
        for (int64_t i = 0; i < n; ++i) {
            left[i] = frames[2 * (done + i)];
            right[i] = frames[2 * (done + i) + 1];
        }
        void* planes[2] = {left, right};
        if (av_audio_fifo_write(tr.fifo.get(), planes, int(n)) != n) return failed("queue audio: out of memory");
        done += n;
    }
    while (av_audio_fifo_size(tr.fifo.get()) >= kAacFrame) TRY(encode_audio_frame(tr, kAacFrame));
    return {};
}

void Mp4Output::end_session(MediaTime end) {
    if (end.numeric()) session_end_samples_ = std::max<int64_t>(0, end.count(kAudioRate));
}

Result<void> Mp4Output::finish() {
    if (status_ != Status::Writing) {
        std::string text = error();
        return fail(text.empty() ? "Writer is not writing" : text);
    }
    for (auto& t : tracks_) {
        if (t->video) {
            // After the pictures still waiting for it.
            Result<void> flushed;
            t->encoder->sync([&] { flushed = status_ == Status::Writing ? drain(*t, true) : Result<void>{}; });
            TRY(flushed);
            if (status_ != Status::Writing) {
                std::string text = error();
                return fail(text.empty() ? "Writer is not writing" : text);
            }
            continue;
        }
        int left = av_audio_fifo_size(t->fifo.get());
        if (left > 0) TRY(encode_audio_frame(*t, left));
        TRY(drain(*t, true));
    }
    // Every packet is in the file before its trailer.
    mux_->sync([] {});
    if (status_ != Status::Writing) {
        std::string text = error();
        return fail(text.empty() ? "Writer is not writing" : text);
    }
    int rc;
    {
        std::lock_guard lock(mux_lock_);
        rc = av_write_trailer(fmt_.get());
    }
    if (rc < 0) return failed(fmt::format("write MPEG-4 trailer: {}", av_error_text(rc)));
    {
        std::lock_guard lock(mux_lock_);
        rc = avio_closep(&fmt_->pb);
    }
    if (rc < 0) return failed(fmt::format("close {}: {}", path_, av_error_text(rc)));
    status_ = Status::Completed;
    // The file is whole without it: a length that could not be stated
    // leaves it as players that count the fragments see it.
    if (auto stated = state_length(file_.get()); !stated)
        linef("virodada: the recording's length was not written into it: {:#}", stated.error());
    // The encoders' pictures are the bulk of a take's memory; what runs on
    // the finished file next (the loudness pass) need not sit on top of them.
    for (auto& t : tracks_) {
        t->encoder.reset();
        t->codec.reset();
        t->frame.reset();
        t->last.reset();
        t->pictures.clear();
        t->sws.reset();
        t->fifo.reset();
    }
    // The finished file is the caller's (`dup_file`): one this output still
    // held open would stay, on FUSE, under a hidden name once the loudness
    // pass replaced it, keeping the pass's folder from going.
    file_ = sys::Fd();
    return {};
}

void Mp4Output::cancel() {
    if (status_ == Status::Completed || status_ == Status::Cancelled) return;
    status_ = Status::Cancelled;
    // A picture being encoded may still write; the ones waiting are dropped.
    for (auto& t : tracks_)
        if (t->encoder) t->encoder->sync([] {});
    // The packets still waiting for the muxer are left out.
    mux_->sync([] {});
    std::lock_guard lock(mux_lock_);
    if (fmt_ && fmt_->pb) {
        avio_flush(fmt_->pb);
        avio_closep(&fmt_->pb);
    }
    if (!header_written_) {
        remove_file();
        return;
    }
    // A failed write (a full disk) may have left half a fragment at the
    // end; what stays must decode to its last picture.
    auto cut = cut_to_whole_fragments(file_.get());
    if (!cut) {
        std::lock_guard error_lock(error_lock_);
        if (error_.empty()) error_ = fmt::format("keep the whole fragments: {:#}", cut.error());
        if (cut.error().kind() != kNoMovieHeader) return;
    }
    // A header without a single whole fragment plays nothing, nor does a
    // file the disk had no room for its header in; like a take without
    // pictures, it is not kept.
    if (!cut || !video_end_us(file_.get())) {
        remove_file();
        return;
    }
    if (auto stated = state_length(file_.get()); !stated)
        linef("virodada: the recording's length was not written into it: {:#}", stated.error());
}

void Mp4Output::remove_file() {
    // Only the file this output wrote, wherever it is now: what took its
    // old name (the user moved it and put another there) is not ours.
    auto now = file_.valid() ? sys::path_now(file_.get(), path_) : Result<std::filesystem::path>(path_);
    file_ = sys::Fd();
    if (!now) return;
    std::error_code ec;
    std::filesystem::remove(*now, ec);
}

}  // namespace virodada::media
