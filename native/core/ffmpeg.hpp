#pragma once
// Owners for FFmpeg's C handles, so every path out of a function that holds
// one (an early failure as much as the end) frees it exactly once. The
// alloc_* helpers return the owner or the reason it could not be made.

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include "base/error.hpp"
#include "native/core/frame.hpp"

struct AVAudioFifo;
struct AVChannelLayout;
struct AVCodec;
struct AVCodecContext;
struct AVDictionary;
struct AVFormatContext;
struct AVFrame;
struct AVIOInterruptCB;
struct AVPacket;
struct AVTXContext;
struct SwrContext;
struct SwsContext;

namespace virodada::media {

// A demuxer opened by open_input.
struct InputClose {
    void operator()(AVFormatContext* c) const;
};
// A muxer: closes the file it opened into `pb` (not one a caller handed in),
// then frees the context. Writing the trailer is the owner's job before.
struct OutputFree {
    void operator()(AVFormatContext* c) const;
};
struct CodecFree {
    void operator()(AVCodecContext* c) const;
};
struct FrameFree {
    void operator()(AVFrame* f) const;
};
struct PacketFree {
    void operator()(AVPacket* p) const;
};
struct SwrFree {
    void operator()(SwrContext* s) const;
};
struct SwsFree {
    void operator()(SwsContext* s) const;
};
struct DictFree {
    void operator()(AVDictionary* d) const;
};
struct AudioFifoFree {
    void operator()(AVAudioFifo* f) const;
};
struct TxFree {
    void operator()(AVTXContext* t) const;
};

using InputPtr = std::unique_ptr<AVFormatContext, InputClose>;
using OutputPtr = std::unique_ptr<AVFormatContext, OutputFree>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;
using DictPtr = std::unique_ptr<AVDictionary, DictFree>;
using AudioFifoPtr = std::unique_ptr<AVAudioFifo, AudioFifoFree>;
using TxPtr = std::unique_ptr<AVTXContext, TxFree>;

// FFmpeg's text for an error code.
std::string av_error_text(int code);

Result<FramePtr> alloc_frame();

AVPixelFormat av_format(PixelFormat format);
// Describes a frame's planes to FFmpeg without copying them. Frames that own
// no buffer would be copied in and allocated out by the scaler, so each gets
// a reference that leaves the memory where it is; the frame must outlive
// every use of `f`.
bool wrap_frame(AVFrame* f, const VideoFrame& image);
Result<PacketPtr> alloc_packet();
Result<CodecPtr> alloc_codec(const AVCodec* codec);
Result<SwsPtr> alloc_sws();
Result<AudioFifoPtr> alloc_audio_fifo(AVSampleFormat format, int channels, int samples);

// A resampler set up and initialised for one conversion.
Result<SwrPtr> make_swr(const AVChannelLayout* out_layout, AVSampleFormat out_format, int out_rate,
                        const AVChannelLayout* in_layout, AVSampleFormat in_format, int in_rate);

// A muxer for `format` (`path` only helps it guess); the failure is
// FFmpeg's text.
Result<OutputPtr> alloc_output(const char* format, const char* path);

// Opens `path` for demuxing, with reads that ask `interrupt` (when given)
// whether to give up; the failure is FFmpeg's text.
Result<InputPtr> open_input(const char* path, const AVIOInterruptCB* interrupt = nullptr);

// sws_getCachedContext over an owner: the context stays when the sizes and
// formats match, is replaced when they do not, and is null when no new one
// could be made.
void cache_sws(SwsPtr& sws, int src_w, int src_h, AVPixelFormat src_format, int dst_w, int dst_h,
               AVPixelFormat dst_format, int flags);

// Options for a call that takes them; an entry FFmpeg cannot store is left
// out, as av_dict_set leaves it.
DictPtr make_dict(std::initializer_list<std::pair<const char*, const char*>> entries);

// FFmpeg's calls take options as `AVDictionary**` and hand back the entries
// they did not use. `in_out(opts)` lends the dictionary to one such call and
// takes what is left back into the owner at the end of the expression.
class DictInOut {
public:
    explicit DictInOut(DictPtr& owner) : owner_(owner), raw_(owner.release()) {}
    ~DictInOut() { owner_.reset(raw_); }
    DictInOut(const DictInOut&) = delete;
    DictInOut& operator=(const DictInOut&) = delete;
    operator AVDictionary**() { return &raw_; }

private:
    DictPtr& owner_;
    AVDictionary* raw_;
};
inline DictInOut in_out(DictPtr& owner) { return DictInOut(owner); }

}  // namespace virodada::media
