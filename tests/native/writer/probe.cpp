/*
 * Reads finished or cut-off recordings back so that tests can check what is in them. Packet
 * statistics, pictures and sound come through the FFmpeg libraries, each call opening the file
 * anew. The MP4 structure is parsed separately, straight from the bytes, so fragments and track
 * ends are seen as written and not as a demuxer presents them. Failures mostly show as empty
 * results, so callers need to check sizes before indexing.
 */
#include "native/writer/probe.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include "base/sys/child.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "native/core/ffmpeg.hpp"

namespace vd_test {

using virodada::media::CodecPtr;
using virodada::media::FramePtr;
using virodada::media::PacketPtr;
using virodada::media::SwsPtr;

namespace {

// The file's streams, or none when it cannot be opened.
struct Input {
    // Owns the context; `fmt` only borrows from it and stays null when opening failed, which is
    // what callers test.
    virodada::media::InputPtr owner;
    AVFormatContext* fmt = nullptr;
    explicit Input(const std::filesystem::path& file) {
        if (auto opened = virodada::media::open_input(file.c_str())) {
            owner = std::move(*opened);
            fmt = owner.get();
            avformat_find_stream_info(fmt, nullptr);
        }
    }
};

}  // namespace

std::vector<StreamInfo> probe_streams(const std::filesystem::path& file) {
    Input in(file);
    std::vector<StreamInfo> out;
    if (!in.fmt) return out;
    // INT64_MIN marks a stream without a packet yet, so its first packet yields no gap.
    std::vector<int64_t> last_pts(in.fmt->nb_streams, INT64_MIN), last_key(in.fmt->nb_streams, 0);
    for (unsigned i = 0; i < in.fmt->nb_streams; ++i) {
        AVStream* st = in.fmt->streams[i];
        StreamInfo s;
        s.video = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        s.timescale = st->time_base.den;
        s.default_disposition = st->disposition & AV_DISPOSITION_DEFAULT;
        out.push_back(s);
    }
    PacketPtr packet(av_packet_alloc());
    AVPacket* pkt = packet.get();
    while (av_read_frame(in.fmt, pkt) >= 0) {
        auto& s = out[pkt->stream_index];
        double tb = av_q2d(in.fmt->streams[pkt->stream_index]->time_base);
        double pts = double(pkt->pts) * tb;
        if (s.packets == 0) s.start = pts;
        if (last_pts[pkt->stream_index] != INT64_MIN)
            s.max_gap = std::max(s.max_gap, double(pkt->pts - last_pts[pkt->stream_index]) * tb);
        last_pts[pkt->stream_index] = pkt->pts;
        // Packets arrive in decoding order, so with reordered pictures the last one read need not
        // end last; hence the maximum.
        s.end = std::max(s.end, pts + double(pkt->duration) * tb);
        if (pkt->flags & AV_PKT_FLAG_KEY) {
            ++s.keyframes;
            // Distances count packets, not time: keyframes at packets 0 and 60 give 60.
            s.max_key_distance = std::max(s.max_key_distance, s.packets - last_key[pkt->stream_index]);
            last_key[pkt->stream_index] = s.packets;
        }
        ++s.packets;
        av_packet_unref(pkt);
    }
    // The stretch after the last keyframe has no later keyframe to close it, so it is measured
    // here: 100 packets with the last key at 70 leave 30.
    for (unsigned i = 0; i < out.size(); ++i)
        out[i].max_key_distance = std::max(out[i].max_key_distance, out[i].packets - last_key[i]);
    return out;
}

namespace {

// Hands each decoded frame of one stream to `on` until it returns false. The frame is unreferenced
// right after the call, so `on` must copy what it keeps. A missing file, stream or usable decoder
// means `on` is never called.
void decode_stream(const std::filesystem::path& file, int stream, const std::function<bool(AVFrame*, AVRational)>& on) {
    Input in(file);
    if (!in.fmt || stream >= int(in.fmt->nb_streams)) return;
    AVStream* st = in.fmt->streams[stream];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    CodecPtr codec_owner(avcodec_alloc_context3(codec));
    AVCodecContext* c = codec_owner.get();
    avcodec_parameters_to_context(c, st->codecpar);
    c->pkt_timebase = st->time_base;
    if (avcodec_open2(c, codec, nullptr) < 0) return;
    PacketPtr packet(av_packet_alloc());
    FramePtr frame_owner(av_frame_alloc());
    AVPacket* pkt = packet.get();
    AVFrame* frame = frame_owner.get();
    bool go = true;
    // One packet may yield no frame or several, so the decoder is drained after each send, which
    // also makes room for the next packet.
    auto receive = [&] {
        while (go && avcodec_receive_frame(c, frame) == 0) {
            go = on(frame, st->time_base);
            av_frame_unref(frame);
        }
    };
    while (go && av_read_frame(in.fmt, pkt) >= 0) {
        if (pkt->stream_index == stream) {
            avcodec_send_packet(c, pkt);
            receive();
        }
        av_packet_unref(pkt);
    }
    // A null packet puts the decoder into draining, releasing the frames it still holds; without
    // it the last pictures could be missing.
    avcodec_send_packet(c, nullptr);
    receive();
}

}  // namespace

std::vector<Picture> decode_video(const std::filesystem::path& file, int stream, int max_pictures) {
    std::vector<Picture> out;
    SwsPtr sws;
    decode_stream(file, stream, [&](AVFrame* f, AVRational tb) {
        Picture p;
        p.time = double(f->best_effort_timestamp) * av_q2d(tb);
        p.width = f->width;
        p.height = f->height;
        p.rgb.resize(size_t(f->width) * f->height * 3);
        // Source and target sizes are equal, so only the pixel format changes. `sws` lives outside
        // the callback to be available again for the next picture.
        virodada::media::cache_sws(sws, f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
                                   AV_PIX_FMT_RGB24, SWS_POINT);
        uint8_t* dst[4] = {p.rgb.data(), nullptr, nullptr, nullptr};
        // Rows are packed without padding, so pixel (x, y) starts at byte (y * width + x) * 3.
        int stride[4] = {f->width * 3, 0, 0, 0};
        sws_scale(sws.get(), f->data, f->linesize, 0, f->height, dst, stride);
        out.push_back(std::move(p));
        return int(out.size()) < max_pictures;
    });
    return out;
}

// Returns interleaved stereo laid out by timestamp, so index p * 2 is the moment p / 48000 s and
// gaps stay silent. Nothing is resampled or converted: the stream must decode to planar float at
// 48 kHz.
std::vector<float> decode_audio(const std::filesystem::path& file, int stream) {
    std::vector<float> out;
    decode_stream(file, stream, [&](AVFrame* f, AVRational tb) {
        int64_t start = av_rescale_q(f->best_effort_timestamp, tb, AVRational{1, 48000});
        // Samples before time zero, such as encoder priming, are dropped: a frame of 1024 starting
        // at -1024 needs no room at all.
        size_t need = size_t(std::max<int64_t>(0, start + f->nb_samples)) * 2;
        if (out.size() < need) out.resize(need, 0.0f);
        for (int i = 0; i < f->nb_samples; ++i) {
            int64_t p = start + i;
            if (p < 0) continue;
            for (int ch = 0; ch < 2; ++ch) {
                // A mono stream has only plane 0, which then fills both output channels.
                const float* plane = reinterpret_cast<const float*>(f->extended_data[ch < f->ch_layout.nb_channels ? ch : 0]);
                out[size_t(p) * 2 + ch] = plane[i];
            }
        }
        return true;
    });
    return out;
}

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

// Calls `on` with the type and payload range of each box directly inside [begin, end); nested
// boxes need another walk over that payload.
void walk(const std::vector<uint8_t>& d, size_t begin, size_t end, const std::function<void(const std::string&, size_t, size_t)>& on) {
    size_t pos = begin;
    while (pos + 8 <= end) {
        uint64_t size = be32(&d[pos]);
        std::string type(reinterpret_cast<const char*>(&d[pos + 4]), 4);
        size_t header = 8;
        // A size of 1 means the real size follows the type as 64 bits; a size of 0 means the box
        // runs to the end of its parent.
        if (size == 1 && pos + 16 <= end) {
            size = be64(&d[pos + 8]);
            header = 16;
        } else if (size == 0) {
            size = end - pos;
        }
        if (size < header || pos + size > end) return;  // truncated box: stop
        on(type, pos + header, pos + size);
        pos += size;
    }
}

}  // namespace

Mp4Boxes read_boxes(const std::filesystem::path& file) {
    std::ifstream f(file, std::ios::binary);
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Mp4Boxes out;
    // Per-track default sample durations from the movie header, used by fragments that state none.
    // This relies on `moov` preceding the first `moof`.
    std::map<uint32_t, uint32_t> trex_duration;
    std::map<uint32_t, uint64_t> end_ticks;
    walk(d, 0, d.size(), [&](const std::string& type, size_t b, size_t e) {
        out.top_level.push_back(type);
        if (type == "moov") {
            walk(d, b, e, [&](const std::string& t, size_t tb, size_t te) {
                if (t == "mvex") {
                    walk(d, tb, te, [&](const std::string& t2, size_t b2, size_t) {
                        if (t2 == "trex") trex_duration[be32(&d[b2 + 4])] = be32(&d[b2 + 12]);
                    });
                }
                if (t != "trak") return;
                TrackBoxes tr;
                walk(d, tb, te, [&](const std::string& t2, size_t b2, size_t e2) {
                    if (t2 == "tkhd") {
                        tr.tkhd_flags = be32(&d[b2]) & 0xffffff;
                        // Version 1 stores the creation and modification times in 64 bits instead
                        // of 32, moving the track id from offset 12 to 20. The timescale in `mdhd`
                        // shifts alike.
                        bool v1 = d[b2] == 1;
                        tr.track_id = be32(&d[b2 + (v1 ? 20 : 12)]);
                    } else if (t2 == "mdia") {
                        walk(d, b2, e2, [&](const std::string& t3, size_t b3, size_t) {
                            if (t3 == "mdhd") tr.media_timescale = be32(&d[b3 + (d[b3] == 1 ? 20 : 12)]);
                            if (t3 == "hdlr") tr.handler = std::string(reinterpret_cast<const char*>(&d[b3 + 8]), 4);
                        });
                    }
                });
                out.tracks.push_back(tr);
            });
        } else if (type == "moof") {
            walk(d, b, e, [&](const std::string& t, size_t tb, size_t te) {
                if (t != "traf") return;
                uint32_t id = 0;
                uint64_t base = 0, total = 0;
                uint32_t default_duration = 0;
                walk(d, tb, te, [&](const std::string& t2, size_t b2, size_t) {
                    if (t2 == "tfhd") {
                        uint32_t flags = be32(&d[b2]) & 0xffffff;
                        id = be32(&d[b2 + 4]);
                        default_duration = trex_duration[id];
                        // Optional fields are present only when their flag is set, so the offset
                        // of the default duration depends on the ones before it: 8 bytes of base
                        // data offset, 4 of sample description index.
                        size_t at = b2 + 8 + (flags & 0x01 ? 8 : 0) + (flags & 0x02 ? 4 : 0);
                        if (flags & 0x08) default_duration = be32(&d[at]);
                    }
                    if (t2 == "tfdt") base = d[b2] == 1 ? be64(&d[b2 + 4]) : be32(&d[b2 + 4]);
                    if (t2 == "trun") {
                        uint32_t flags = be32(&d[b2]) & 0xffffff;
                        uint32_t n = be32(&d[b2 + 4]);
                        size_t at = b2 + 8 + (flags & 0x01 ? 4 : 0) + (flags & 0x04 ? 4 : 0);
                        // Each flagged field adds 4 bytes to a sample's record, and the duration
                        // comes first in it. With flags 0x301 the records start at b2 + 12 and are
                        // 8 bytes apart.
                        size_t per = 0;
                        for (uint32_t bit : {0x100u, 0x200u, 0x400u, 0x800u})
                            if (flags & bit) per += 4;
                        for (uint32_t i = 0; i < n; ++i)
                            total += (flags & 0x100) ? be32(&d[at + i * per]) : default_duration;
                    }
                });
                // One entry per track fragment, so a `moof` carrying two tracks adds two.
                out.fragments.emplace_back(id, base);
                end_ticks[id] = std::max(end_ticks[id], base + total);
            });
        }
    });
    // Ticks become seconds only now, in the order of `tracks`: 630000 ticks at 90000 a second are
    // 7.0. A track without fragments ends at 0.
    for (const auto& t : out.tracks)
        out.track_end.push_back(t.media_timescale ? double(end_ticks[t.track_id]) / t.media_timescale : 0.0);
    return out;
}

// Returns what the tool prints on standard output. The exit status is not passed on, and a run
// that could not be made gives an empty string.
std::string ffprobe(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffprobe", "-v", "error"});
    auto r = virodada::sys::run_to_completion(args, {.err = virodada::sys::Stdio::null()});
    return r ? r->out : std::string();
}

// Expects the layout of decode_audio: 0.5 to 1.0 s covers sample pairs 24000 to 47999. The window
// is clipped to the sound there is, and an empty one gives 0. A steady sine of amplitude 0.3 gives
// about 0.21.
double rms(const std::vector<float>& s, double from_s, double to_s, int channel) {
    size_t a = size_t(std::max(0.0, from_s) * 48000), b = std::min(s.size() / 2, size_t(to_s * 48000));
    if (b <= a) return 0;
    double sum = 0;
    for (size_t i = a; i < b; ++i) sum += double(s[i * 2 + channel]) * s[i * 2 + channel];
    return std::sqrt(sum / double(b - a));
}

}  // namespace vd_test
