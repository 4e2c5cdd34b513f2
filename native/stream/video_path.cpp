// The live encoder's video path: screen images converted (and, at another
// size, scaled) into the stream's NV12 pictures, encoded by libx264 with
// length-prefixed NAL units, and emitted in Annex-B form; the hold timer
// repeats the last picture.

#include <algorithm>
#include <string>
#include <utility>

extern "C" {
#include <x264.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <fmt/format.h>

#include "base/big_endian.hpp"
#include "base/sys/cores.hpp"
#include "base/thread.hpp"
#include "native/stream/bgra_nv12.hpp"
#include "native/writer/mp4_output.hpp"
#include "native/stream/live_encoder.hpp"

using namespace virodada::media;

namespace {

constexpr int64_t kMaxKeyDurationNs = 2'000'000'000;
constexpr int64_t kFreshAfterRepeatNs = 1'000'000;
// Audio lagging the video by more than 0.75 s is filled with silence up to
// 0.6 s behind it.
constexpr int64_t kAudioLagLimit = 36001;
constexpr int64_t kSilenceBehind = 28800;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// The scaler from one source layout to the stream's BT.709 video-range NV12.
// Returns the failing step's name, or null.
const char* configure_scaler(SwsContext* sws, AVPixelFormat src, int sw, int sh, int dw, int dh) {
    // A size the scaler refuses (an empty image) fails here, before any
    // pixel is read. Without full-resolution chroma input swscale halves the
    // chroma of packed RGB in plain C, about four times the cost of the whole
    // conversion with it (1080p: 15 against 4 ms on one core).
    const std::pair<const char*, int64_t> options[] = {
        {"srcw", sw},
        {"srch", sh},
        {"src_format", src},
        {"dstw", dw},
        {"dsth", dh},
        {"dst_format", AV_PIX_FMT_NV12},
        {"sws_flags", SWS_BILINEAR | SWS_FULL_CHR_H_INP},
        {"threads", 0},
    };
    for (const auto& [name, value] : options)
        if (av_opt_set_int(sws, name, value, 0) < 0) return "init";
    if (sws_init_context(sws, nullptr, nullptr) < 0) return "init";
    bool rgb = src == AV_PIX_FMT_BGRA;
    const int* src_table = sws_getCoefficients(rgb ? SWS_CS_DEFAULT : SWS_CS_ITU709);
    if (sws_setColorspaceDetails(sws, src_table, rgb ? 1 : 0, sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16,
                                 1 << 16) < 0)
        return "colorspace";
    return nullptr;
}


}  // namespace

void X264Close::operator()(x264_t* session) const { x264_encoder_close(session); }

std::string VDStream::openVideo(int32_t kbps) {
    // On the video queue: x264's threads, started as it opens, take this
    // thread's nice value, so the stream's encoding yields to the capture
    // and the audio on a busy machine as the recording's does.
    (void)virodada::lower_current_thread_priority(virodada::media::kEncoderNiceSteps);
    x264_param_t p;
    if (x264_param_default_preset(&p, kStreamX264Preset, "zerolatency") < 0) return "set stream video preset: -1";
    // x264 would count the CPUs of the affinity mask alone; a cgroup's
    // quota counts too.
    p.i_threads = virodada::sys::usable_cores();
    p.i_log_level = X264_LOG_ERROR;
    p.i_width = width;
    p.i_height = height;
    p.i_csp = X264_CSP_NV12;
    p.i_bframe = 0;  // no frame reordering
    p.i_fps_num = uint32_t(fps);
    p.i_fps_den = 1;
    // Variable-rate input would make x264 hold each picture back until the
    // next one arrives; the stream runs at its own rate (repeats fill in),
    // and the times pass through untouched either way.
    p.b_vfr_input = 0;
    p.i_keyint_max = 2 * fps;
    // Ingest servers want key frames at a steady interval, not at scene cuts.
    p.i_scenecut_threshold = 0;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kbps;
    p.rc.i_vbv_max_bitrate = kbps;
    p.rc.i_vbv_buffer_size = kbps;  // one second at the average rate
    p.vui.i_colorprim = 1;          // ITU-R BT.709
    p.vui.i_transfer = 1;
    p.vui.i_colmatrix = 1;
    p.vui.b_fullrange = 0;
    p.b_annexb = 0;
    // Parameter sets travel in frames of their own, never inside key frames.
    p.b_repeat_headers = 0;
    if (x264_param_apply_profile(&p, "high") < 0) return "set stream video profile: -1";

    session.reset(x264_encoder_open(&p));
    if (!session) return "create stream video encoder: -1";
    x264_nal_t* nals = nullptr;
    int count = 0;
    int rc = x264_encoder_headers(session.get(), &nals, &count);
    if (rc < 0) return fmt::format("prepare stream video encoder: {}", rc);
    for (int i = 0; i < count; ++i) {
        if ((nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) || nals[i].i_payload <= lengthSize) continue;
        parameterSets.emplace_back(nals[i].p_payload + lengthSize, nals[i].p_payload + nals[i].i_payload);
    }

    transfer.reset(sws_alloc_context());
    if (!transfer) return "create stream scaler: -1";
    if (const char* step = configure_scaler(transfer.get(), AV_PIX_FMT_BGRA, width, height, width, height))
        return fmt::format("set stream scaler {}: -1", step);
    transferSource = AV_PIX_FMT_BGRA;
    transferWidth = width;
    transferHeight = height;
    pool = FramePool::create(PixelFormat::NV12, width, height, 3);

    interval = kNsPerSecond / fps;
    lastPts = -1;
    return {};
}

void VDStream::drainPending() {
    FrameRef image;
    int64_t pts, host;
    {
        std::lock_guard g(lock);
        image = std::move(pendingImage);
        pts = pendingPts;
        host = pendingHost;
    }
    if (!image) return;
    FrameRef buffer = scale(*image);
    image.reset();
    if (buffer) place(std::move(buffer), pts, host);
}

FrameRef VDStream::scale(const VideoFrame& image) {
    if (closed.load() || !session || !vd_stream_wanted(sink)) return nullptr;
    FrameRef out = pool->get();
    if (!out) {
        encoder_failed(Track::Video, "video frame allocation", -1);
        return nullptr;
    }
    if (image.format() == PixelFormat::BGRA && image.width() == width && image.height() == height) {
        bgra_to_nv12_bt709(image.data(), image.stride(), out->data(0), out->stride(0), out->data(1), out->stride(1),
                           width, height);
        return out;
    }
    AVPixelFormat src = av_format(image.format());
    if (src != transferSource || image.width() != transferWidth || image.height() != transferHeight) {
        transfer.reset(sws_alloc_context());
        transferSource = AV_PIX_FMT_NONE;
        if (!transfer || configure_scaler(transfer.get(), src, image.width(), image.height(), width, height)) {
            encoder_failed(Track::Video, "video scaling", -1);
            return nullptr;
        }
        transferSource = src;
        transferWidth = image.width();
        transferHeight = image.height();
    }
    FramePtr in(av_frame_alloc());
    FramePtr dst(av_frame_alloc());
    int rc = AVERROR(ENOMEM);
    if (in && dst && wrap_frame(in.get(), image) && wrap_frame(dst.get(), *out))
        rc = sws_scale_frame(transfer.get(), dst.get(), in.get());
    if (rc < 0) {
        encoder_failed(Track::Video, "video scaling", rc);
        return nullptr;
    }
    return out;
}

void VDStream::place(FrameRef buffer, int64_t pts, int64_t host) {
    int64_t time;
    if (pts > lastPts) time = pts;
    else if (lastWasRepeat) time = lastPts + kFreshAfterRepeatNs;
    else {
        videoSkipped.fetch_add(1);
        return;
    }
    if (!submit(*buffer, time)) return;
    lastWasRepeat = false;
    videoFrames.fetch_add(1);
    held = std::move(buffer);
    anchorHost = host;
    anchorPts = pts;
    anchored = true;
}

bool VDStream::submit(const VideoFrame& buffer, int64_t time) {
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    for (int p = 0; p < 2; ++p) {
        in.img.plane[p] = const_cast<uint8_t*>(buffer.data(p));
        in.img.i_stride[p] = buffer.stride(p);
    }
    in.i_pts = time;
    // Frames come at the stream rate, but a slower screen must not stretch
    // the key-frame distance beyond two seconds either.
    if (lastKeyPts >= 0 && time - lastKeyPts >= kMaxKeyDurationNs) in.i_type = X264_TYPE_IDR;
    x264_nal_t* nals = nullptr;
    int count = 0;
    int size = x264_encoder_encode(session.get(), &nals, &count, &in, &out);
    if (size < 0) {
        encoder_failed(Track::Video, "video encode", size);
        return false;
    }
    lastPts = time;
    if (size > 0) encoded(out, nals, count, size);
    return true;
}

void VDStream::hold() {
    // A pause and its resume may both be asked for before their work here
    // runs: a tick in between would stamp a repeat as if the pause had
    // streamed.
    if (closed.load() || paused.load() || pauseHeld || pauseChanges.load() || !held || !anchored || !session) return;
    int64_t t = host_now() - anchorHost + anchorPts - interval;
    if (t < lastPts + (lastWasRepeat ? interval / 2 : interval) || !vd_stream_wanted(sink)) return;
    if (!submit(*held, t)) return;
    lastWasRepeat = true;
    videoRepeats.fetch_add(1);

    int64_t a = int64_t(__int128(t) * kStreamAudioRate / kNsPerSecond);
    if (a - audioNext.load() >= kAudioLagLimit && !fillQueued.exchange(true)) {
        audioQueue->async([this, a] {
            fillSilenceTo(a - kSilenceBehind);
            fillQueued.store(false);
        });
    }
}

void VDStream::encoded(const x264_picture_t& out, const x264_nal_t* nals, int count, int size) {
    if (closed.load()) return;
    if (count <= 0 || !nals) return;
    int64_t time = out.i_pts;

    std::vector<uint8_t> config;
    if (parameterSets.size() >= 2) {
        for (const auto& set : parameterSets) {
            config.insert(config.end(), kStartCode, kStartCode + 4);
            config.insert(config.end(), set.begin(), set.end());
        }
    }
    // x264 lays the units of one picture out back to back.
    const uint8_t* data = nals[0].p_payload;
    if (config.empty() || time < 0 || lengthSize < 1 || lengthSize > 4 || !data || size <= 0) {
        encoder_failed(Track::Video, "video output", -1);
        return;
    }

    std::vector<uint8_t> unit;
    unit.reserve(size_t(size) + 16);
    bool keyframe = false;
    size_t at = 0, total = size_t(size);
    while (at + size_t(lengthSize) <= total) {
        const auto n = size_t(virodada::read_big_endian(data + at, size_t(lengthSize)));
        size_t left = total - at - size_t(lengthSize);
        if (n == 0 || n > left) break;
        at += size_t(lengthSize);
        unit.insert(unit.end(), kStartCode, kStartCode + 4);
        unit.insert(unit.end(), data + at, data + at + n);
        if ((data[at] & 0x1F) == 5) keyframe = true;
        at += n;
    }
    if (at != total) {
        encoder_failed(Track::Video, "video output", -1);
        return;
    }
    if (keyframe) lastKeyPts = time;

    std::lock_guard g(emitLock);
    if (closed.load()) return;
    if (config != lastConfig) {
        lastConfig = config;
        vd_stream_emit(sink, kStreamParameterSets, 0, time, lastConfig.data(), lastConfig.size());
    }
    vd_stream_emit(sink, kStreamVideo, keyframe ? 1 : 0, time, unit.data(), unit.size());
    videoFailures.store(0);
}

void VDStream::closeVideo() {
    if (holdTimer) {
        videoQueue->cancel(holdTimer);
        holdTimer = 0;
    }
    // Zero-latency x264 keeps no frames back, and nothing is emitted once
    // closed, so the session simply goes.
    session.reset();
    transfer.reset();
    held.reset();
    FrameRef pending;
    {
        std::lock_guard g(lock);
        pending = std::move(pendingImage);
    }
}
