// The live encoder's audio path: mixed stereo audio from the writer into
// AAC-LC frames of 1024 samples (FFmpeg's aac), each stamped with its place
// on the timeline minus the encoder's priming delay.

#include <algorithm>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <fmt/format.h>

#include "native/core/ffmpeg_log.hpp"
#include "native/stream/live_encoder.hpp"

namespace {

// Priming frames to assume when the encoder does not say.
constexpr uint32_t kDefaultPriming = 2112;
constexpr int64_t kSilenceBlock = 480;

}  // namespace

// A fresh AAC encoder in `aac` (a restart discards everything the old one
// held back); 0, or the FFmpeg error code.
int VDStream::makeAac() {
    aac.reset();
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return AVERROR_ENCODER_NOT_FOUND;
    virodada::media::CodecPtr made(avcodec_alloc_context3(codec));
    if (!made) return AVERROR(ENOMEM);
    AVCodecContext* c = made.get();
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = int(kStreamAudioRate);
    av_channel_layout_default(&c->ch_layout, 2);
    c->profile = FF_PROFILE_AAC_LOW;
    c->time_base = AVRational{1, int(kStreamAudioRate)};
    // The AudioSpecificConfig goes out in a frame of its own, so the
    // encoder keeps it in its extradata.
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int rc = av_opt_set_int(c, "b", int64_t(audioKbps) * 1000, 0); rc < 0) return rc;
    if (int rc = avcodec_open2(c, codec, nullptr); rc < 0) return rc;
    aac = std::move(made);
    samplesSent = 0;
    return 0;
}

std::string VDStream::openAudio(int32_t kbps) {
    virodada::media::quiet_ffmpeg_logs();
    audioKbps = kbps;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return fmt::format("create stream audio encoder: {}", AVERROR_ENCODER_NOT_FOUND);
    // Checked on its own first, so a refused rate gets its own text.
    {
        virodada::media::CodecPtr probe(avcodec_alloc_context3(codec));
        if (!probe) return fmt::format("create stream audio encoder: {}", AVERROR(ENOMEM));
        if (int rc = av_opt_set_int(probe.get(), "b", int64_t(kbps) * 1000, 0); rc < 0)
            return fmt::format("set stream audio bitrate: {}", rc);
    }
    if (int rc = makeAac(); rc < 0) return fmt::format("create stream audio encoder: {}", rc);
    leading = aac->initial_padding >= 0 ? uint32_t(aac->initial_padding) : kDefaultPriming;
    if (aac->extradata && aac->extradata_size > 0) asc.assign(aac->extradata, aac->extradata + aac->extradata_size);
    // Audio object type 2 (AAC-LC) in the top five bits.
    if (asc.size() < 2 || (asc[0] & 0xF8) != 0x10) return "read stream audio config: no AAC-LC AudioSpecificConfig";
    staging.reset(av_frame_alloc());
    packet.reset(av_packet_alloc());
    if (staging) {
        staging->format = AV_SAMPLE_FMT_FLTP;
        staging->sample_rate = int(kStreamAudioRate);
        staging->nb_samples = int(kAacFrameSamples);
        av_channel_layout_default(&staging->ch_layout, 2);
    }
    if (!staging || !packet || av_frame_get_buffer(staging.get(), 0) < 0) return "allocate stream audio buffers";
    fifo.assign(size_t(kStreamFifoFrames) * 2, 0.0f);
    audioOpened = true;
    return {};
}

void VDStream::resetAac() {
    if (int rc = makeAac(); rc < 0) encoder_failed(Track::Audio, "audio encode", rc);
}

void VDStream::feedAac(int64_t n) {
    auto* left = reinterpret_cast<float*>(staging->data[0]);
    auto* right = reinterpret_cast<float*>(staging->data[1]);
    for (int64_t i = 0; i < n; ++i) {
        left[i] = fifo[size_t(2 * i)];
        right[i] = fifo[size_t(2 * i + 1)];
    }
    std::memmove(fifo.data(), fifo.data() + 2 * n, size_t(fifoCount - n) * 2 * sizeof(float));
    fifoCount -= n;
    fifoStart += n;
}

void VDStream::encodeSamples(const float* frames, int64_t count, int64_t index) {
    if (closed.load() || !audioOpened || !vd_stream_wanted(sink)) return;
    // An encoder that could not be restarted is tried again with each block.
    if (!aac) {
        resetAac();
        if (!aac) return;
    }
    int64_t next = fifoStart + fifoCount;
    if (audioStarted && index < next) {
        int64_t drop = std::min(count, next - index);
        frames += 2 * drop;
        count -= drop;
        index += drop;
        if (count == 0) return;
    }
    if (!audioStarted || index != next || fifoCount + count > kStreamFifoFrames) {
        if (audioStarted) {
            resetAac();
            audioGaps.fetch_add(1);
            if (!aac) {
                audioStarted = false;
                return;
            }
        }
        fifoStart = encoderStart = index;
        fifoCount = 0;
        packets = 0;
        audioStarted = true;
    }
    std::memcpy(fifo.data() + 2 * fifoCount, frames, size_t(count) * 2 * sizeof(float));
    fifoCount += count;
    audioNext.store(fifoStart + fifoCount);

    auto fail = [&](int rc) {
        encoder_failed(Track::Audio, "audio encode", rc);
        audioStarted = false;
        fifoCount = 0;
        resetAac();
    };
    while (fifoCount >= kAacFrameSamples) {
        int rc = av_frame_make_writable(staging.get());
        if (rc < 0) return fail(rc);
        feedAac(kAacFrameSamples);
        staging->pts = samplesSent;
        samplesSent += kAacFrameSamples;
        rc = avcodec_send_frame(aac.get(), staging.get());
        if (rc < 0) return fail(rc);
        for (;;) {
            rc = avcodec_receive_packet(aac.get(), packet.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
            if (rc < 0) return fail(rc);
            int64_t at = encoderStart + packets * kAacFrameSamples - int64_t(leading);
            ++packets;
            if (at >= 0 && packet->size > 0) {
                int64_t time = at * kNsPerSecond / kStreamAudioRate;
                if (!ascSent) {
                    vd_stream_emit(sink, kStreamAudioConfig, 0, time, asc.data(), asc.size());
                    ascSent = true;
                }
                vd_stream_emit(sink, kStreamAudio, 0, time, packet->data, size_t(packet->size));
                audioFailures.store(0);
            }
            av_packet_unref(packet.get());
        }
    }
}

void VDStream::fillSilenceTo(int64_t end) {
    if (closed.load() || !audioOpened) return;
    end = end / kSilenceBlock * kSilenceBlock;
    if (end < kSilenceBlock) return;
    // After a run ended on an error, silence continues from where audio was
    // last taken, so the stream's times never go back.
    int64_t from = audioStarted ? fifoStart + fifoCount : audioNext.load();
    static const float zeros[kSilenceBlock * 2] = {};
    for (int64_t at = from; at < end; at += kSilenceBlock)
        encodeSamples(zeros, std::min(kSilenceBlock, end - at), at);
    int64_t covered = audioCovered.load();
    while (covered < end && !audioCovered.compare_exchange_weak(covered, end)) {
    }
}

void VDStream::closeAudio() {
    audioOpened = false;
    aac.reset();
    staging.reset();
    packet.reset();
    fifo.clear();
    fifo.shrink_to_fit();
    fifoCount = 0;
}
