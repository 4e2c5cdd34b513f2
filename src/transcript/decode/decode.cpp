/*
 * Decodes the voice track of a recording with FFmpeg and hands it on as 16 kHz mono 16-bit blocks,
 * each with its start time in microseconds. Packets of the chosen track go to the decoder, its
 * frames are drained into the resampler, and what comes out goes to the caller's callback before
 * the next packet is read. The end time reached so far is shared by these steps and becomes the
 * result. At the end of the file the decoder is flushed first and the resampler second, since the
 * decoder may still feed it. Cancellation is looked at before each packet.
 */
#include "transcript/decode/decode.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "base/lines.hpp"
#include "base/sys/sys.hpp"
#include "native/core/ffmpeg.hpp"

namespace virodada::transcript::decode {

namespace {

using namespace virodada::media;

// How far the decoded length may stray from the track's before it is noted.
constexpr int64_t kLengthTolerance = 100'000;

// A sum can overflow only when both terms have the same sign, so the sign of b tells which limit
// to return.
int64_t sat_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}
// On overflow neither factor is zero, so comparing their signs gives the sign of the true product
// and with it the limit.
int64_t sat_mul(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) {
        return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return r;
}

// A missing timestamp or an unusable time base counts as time 0. Otherwise 45 000 in units of 1/90
// 000 s becomes 500 000 us.
int64_t pts_us(int64_t pts, AVRational tb) {
    if (pts == AV_NOPTS_VALUE || tb.num <= 0 || tb.den <= 0) return 0;
    return av_rescale_q(pts, tb, AVRational{1, 1'000'000});
}

// Whole seconds and the remainder are converted apart, so no precision is lost and the remainder's
// product stays small: 24 000 samples give 1 000 000 + 8000 * 1 000 000 / 16 000 = 1 500 000 us.
int64_t samples_us(int64_t samples) {
    return sat_add(sat_mul(samples / kRate, 1'000'000), samples % kRate * 1'000'000 / kRate);
}

// The track that holds the take's voices: the one played by default, else
// the first audio track.
int pick_audio(AVFormatContext* fmt) {
    // The result is an index among all streams, not only the audio ones; -1 means there is no
    // audio track.
    int first = -1;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        AVStream* s = fmt->streams[i];
        if (s->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        if (s->disposition & AV_DISPOSITION_DEFAULT) return int(i);
        if (first < 0) first = int(i);
    }
    return first;
}

}  // namespace

// A scale below 1 gives 0. Division truncates toward zero and the remainder keeps the sign of the
// value, so negative times work as well: -1500 at scale 1000 gives -1 000 000 - 500 000 = -1 500
// 000.
int64_t to_us(int64_t value, int64_t scale) {
    if (scale < 1) return 0;
    return sat_add(sat_mul(value / scale, 1'000'000), sat_mul(value % scale, 1'000'000) / scale);
}

// Looks through the whole chain, so context added around the cancellation does not hide it. The
// text must match exactly; a cancellation has to be raised with kCancelled itself.
bool is_cancelled(const Error& e) {
    for (const std::string& frame : e.chain()) {
        if (frame == kCancelled) return true;
    }
    return false;
}

// An error from on_block ends the decode and is returned. Blocks already delivered are not taken
// back, so after an error or a cancellation the caller holds only a part of the audio.
Result<std::optional<int64_t>> FfmpegDecoder::decode(const fs::path& video, const BlockFn& on_block,
                                                     const std::atomic<bool>& cancel) const {
    const std::string path = video.string();
    auto st = sys::stat(video);
    // Folders, pipes and devices are refused before FFmpeg tries to open them.
    if (!st || !S_ISREG(st->st_mode)) return failf("no recording at {}", path);
    auto input = open_input(path.c_str());
    if (!input) return failf("unreadable recording {}", path);
    AVFormatContext* fmt = input->get();
    // Some containers give the full codec parameters only after packets have been probed, and the
    // choice of track and decoder below relies on them.
    if (avformat_find_stream_info(fmt, nullptr) < 0) return failf("unreadable recording {}", path);
    const int index = pick_audio(fmt);
    if (index < 0) return std::optional<int64_t>{};
    AVStream* stream = fmt->streams[index];
    int audio_number = 0;
    // Counts the audio tracks before the chosen one, for the log only: with video, audio, audio
    // and index 2 the count is 1, and the line says track 2.
    for (int i = 0; i < index; ++i) audio_number += fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
    linef("virodada: transcript decode reads audio track {} ({}) of {}", audio_number + 1,
          (stream->disposition & AV_DISPOSITION_DEFAULT) ? "the default mix" : "the first audio track", path);

    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return failf("open {}: no decoder for the audio track", path);
    CodecPtr dec = TRY_CTX(alloc_codec(codec), "open {}", path);
    if (int rc = avcodec_parameters_to_context(dec.get(), stream->codecpar); rc < 0) {
        return failf("open {}: {}", path, av_error_text(rc));
    }
    // The decoder needs the unit of the packet times to correct timestamps when it trims samples,
    // such as an encoder's priming.
    dec->pkt_timebase = stream->time_base;
    if (int rc = avcodec_open2(dec.get(), codec, nullptr); rc < 0) return failf("open {}: {}", path, av_error_text(rc));

    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrPtr swr;
    FramePtr frame = TRY(alloc_frame());
    PacketPtr pkt = TRY(alloc_packet());
    int64_t total = 0, end_us = 0, packets_end_us = 0;
    bool any = false;
    std::vector<int16_t> out;

    // Converts one decoded frame (null: the resampler's rest) into a block.
    auto emit = [&](const AVFrame* f, int64_t start_us) -> Result<void> {
        // The resampler is set up from the first decoded frame, whose layout, format and rate are
        // the actual ones. If no frame ever came, the final call with null has nothing to flush.
        if (!swr) {
            if (!f) return {};
            swr = TRY_CTX(make_swr(&mono, AV_SAMPLE_FMT_S16, kRate, &f->ch_layout, AVSampleFormat(f->format),
                                   f->sample_rate),
                          "start reading {}", path);
        }
        const int in = f ? f->nb_samples : 0;
        // This is an upper bound that includes samples the resampler still holds; the vector is
        // cut to the real count after the conversion.
        const int room = swr_get_out_samples(swr.get(), in);
        if (room <= 0) return {};
        // The vector was moved into the previous block, so it is given a definite size again
        // before its data pointer is taken.
        out.resize(size_t(room));
        uint8_t* dst = reinterpret_cast<uint8_t*>(out.data());
        // A null input makes the resampler give out what it has buffered.
        const int n = swr_convert(swr.get(), &dst, room, f ? const_cast<const uint8_t**>(f->extended_data) : nullptr, in);
        if (n < 0) return failf("read {}: {}", path, av_error_text(n));
        if (n == 0) return {};
        out.resize(size_t(n));
        // The maximum keeps the end from moving back when a frame carries an earlier time. A block
        // of 1600 samples at 2 000 000 us ends at 2 100 000 us.
        end_us = std::max(end_us, sat_add(start_us, samples_us(n)));
        total = sat_add(total, n);
        any = true;
        return on_block(PcmBlock{std::move(out), start_us});
    };
    auto drain = [&]() -> Result<void> {
        for (;;) {
            int rc = avcodec_receive_frame(dec.get(), frame.get());
            // The decoder either wants another packet or, after the flush, has nothing more to
            // give; both are a normal end. One packet may yield several frames or none, hence the
            // loop.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
            if (rc < 0) return failf("read {}: {}", path, av_error_text(rc));
            const int64_t start = pts_us(frame->best_effort_timestamp, stream->time_base);
            TRY(emit(frame.get(), start));
            av_frame_unref(frame.get());
        }
    };

    for (;;) {
        if (cancel.load(std::memory_order_acquire)) return fail(std::string(kCancelled));
        int rc = av_read_frame(fmt, pkt.get());
        if (rc == AVERROR_EOF) break;
        if (rc < 0) return failf("read {}: {}", path, av_error_text(rc));
        if (pkt->stream_index == index) {
            if (pkt->pts != AV_NOPTS_VALUE) {
                // Packets need not arrive in order of time, so the latest end is kept and not the
                // last one.
                packets_end_us = std::max(packets_end_us, pts_us(pkt->pts + pkt->duration, stream->time_base));
            }
            rc = avcodec_send_packet(dec.get(), pkt.get());
            // A damaged packet is skipped; its time is filled with silence
            // and a loss at the end is caught by the length check below.
            if (rc < 0 && rc != AVERROR_INVALIDDATA && rc != AVERROR(EAGAIN)) {
                av_packet_unref(pkt.get());
                return failf("read {}: {}", path, av_error_text(rc));
            }
            av_packet_unref(pkt.get());
            // Taking out all ready frames now leaves the decoder room to accept the next packet.
            TRY(drain());
        } else {
            av_packet_unref(pkt.get());
        }
    }
    // A null packet tells the decoder that the input has ended, so it releases the frames it held
    // back. The resampler's rest then follows at the end time reached by those frames.
    avcodec_send_packet(dec.get(), nullptr);
    TRY(drain());
    TRY(emit(nullptr, end_us));
    if (!any) return std::optional<int64_t>{};

    // The track's own length: its declared duration, else where its
    // packets end. A recording whose tail was lost (a crash, a cut file)
    // still gets a transcript of the audio that is there; the difference
    // is only noted.
    int64_t track_us = packets_end_us;
    // The larger value is used when both are known: 10 s declared with packets ending at 12 s
    // counts as 12 s.
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        track_us = std::max(track_us, pts_us(stream->duration, stream->time_base));
    }
    // An end at 59.85 s on a 60 s track is 150 000 us short and gets logged. The returned end time
    // stays that of the decoded audio.
    if (track_us > 0 && std::abs(track_us - end_us) > kLengthTolerance) {
        linef("virodada: decoded {} us of audio from a {} us asset", end_us, track_us);
    }
    return std::optional<int64_t>(end_us);
}

}  // namespace virodada::transcript::decode
