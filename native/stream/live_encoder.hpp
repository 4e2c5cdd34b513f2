#pragma once
// The live encoder's object behind the `vd_stream_*` entry points: the video
// path (scaler, x264 session, repeat timer) and the audio path (AAC encoder
// with its FIFO), each on a serial queue of its own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "native/core/clock.hpp"
#include "native/core/ffmpeg.hpp"
#include "native/core/frame.hpp"
#include "native/core/queue.hpp"
#include "native/stream/stream.hpp"
#include "native/writer/stream_sink.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
}

typedef struct x264_t x264_t;
typedef struct x264_nal_t x264_nal_t;
typedef struct x264_picture_t x264_picture_t;

// An open x264 session.
struct X264Close {
    void operator()(x264_t* session) const;
};
using X264Ptr = std::unique_ptr<x264_t, X264Close>;

// The x264 preset: a 1080p30 picture must be through in well under one frame
// interval on two cores, beside the recording's own encoder. The slower
// presets' High-profile tools (CABAC, 8×8 transforms, deblocking) cost about
// half as much again and miss that on busy machines.
inline constexpr const char* kStreamX264Preset = "ultrafast";
inline constexpr int64_t kStreamAudioRate = 48000;
inline constexpr int64_t kNsPerSecond = 1'000'000'000;
// Two seconds of stereo audio waiting for the AAC encoder.
inline constexpr int64_t kStreamFifoFrames = 96000;
inline constexpr int64_t kAacFrameSamples = 1024;
inline constexpr uint32_t kMaxAudioInFlight = 200;
inline constexpr size_t kMaxAudioHandOff = 48000;
inline constexpr uint32_t kVideoFailureLimit = 15;
inline constexpr uint32_t kAudioFailureLimit = 10;

struct VDStream final : VDStreamSink, std::enable_shared_from_this<VDStream> {
    enum class Track { Video, Audio };

    VDStream(void* sink, int32_t width, int32_t height, int32_t fps, std::shared_ptr<const virodada::media::Clock> clock);
    ~VDStream() override;

    // VDStreamSink: what the recording writer hands over.
    void video(const virodada::media::FrameRef& frame, virodada::media::MediaTime t) override;
    void audio(const float* frames, size_t count, int64_t index) override;
    void pause(bool paused) override;

    int64_t host_now() const { return clock->now_ns(); }
    void encoder_failed(Track track, const char* step, int code);
    void close();

    // ---- video path (video queue) ----
    std::string openVideo(int32_t kbps);
    void drainPending();
    virodada::media::FrameRef scale(const virodada::media::VideoFrame& image);
    void place(virodada::media::FrameRef buffer, int64_t pts, int64_t host);
    bool submit(const virodada::media::VideoFrame& buffer, int64_t time);
    void hold();
    void encoded(const x264_picture_t& out, const x264_nal_t* nals, int count, int size);
    void closeVideo();

    // ---- audio path (audio queue) ----
    std::string openAudio(int32_t kbps);
    int makeAac();
    void resetAac();
    void encodeSamples(const float* frames, int64_t count, int64_t index);
    void feedAac(int64_t frames);
    void fillSilenceTo(int64_t end);
    void closeAudio();

    void* const sink;
    const int32_t width, height, fps;
    const std::shared_ptr<const virodada::media::Clock> clock;

    std::atomic<bool> closed{false}, paused{false};
    // Pause changes asked for whose work on the video queue has not run yet:
    // until it has, the hold timer cannot tell a resume from no pause.
    std::atomic<uint32_t> pauseChanges{0};

    std::mutex lock;  // guards the pending image
    virodada::media::FrameRef pendingImage;
    int64_t pendingPts = 0, pendingHost = 0;

    std::atomic<int64_t> videoFrames{0}, videoSkipped{0}, videoRepeats{0}, audioGaps{0};
    std::atomic<bool> videoReported{false}, audioReported{false};
    std::atomic<uint32_t> videoFailures{0}, audioFailures{0};

    std::mutex emitLock;
    bool failed = false;

    // Video, on the video queue.
    X264Ptr session;
    // The session's format description: its parameter sets (SPS, PPS) without
    // start codes, and the size of the length field before each NAL unit.
    std::vector<std::vector<uint8_t>> parameterSets;
    int lengthSize = 4;
    virodada::media::SwsPtr transfer;
    AVPixelFormat transferSource = AV_PIX_FMT_NONE;
    int transferWidth = 0, transferHeight = 0;
    std::shared_ptr<virodada::media::FramePool> pool;
    virodada::media::FrameRef held;
    int64_t interval = 0;
    int64_t lastPts = -1;
    int64_t lastKeyPts = -1;
    int64_t anchorHost = 0, anchorPts = 0;
    bool anchored = false;
    bool lastWasRepeat = false;
    int64_t pauseHost = 0;
    bool pauseHeld = false;
    std::vector<uint8_t> lastConfig;
    virodada::media::SerialQueue::TimerId holdTimer = 0;

    // Audio, on the audio queue (the atomics are read from the video path).
    std::atomic<uint32_t> audioInFlight{0};
    std::atomic<int64_t> audioNext{0}, audioCovered{0};
    std::atomic<bool> fillQueued{false};
    int32_t audioKbps = 0;
    virodada::media::CodecPtr aac;
    virodada::media::FramePtr staging;
    virodada::media::PacketPtr packet;
    uint32_t leading = 0;
    std::vector<float> fifo;
    int64_t fifoCount = 0, fifoStart = 0, encoderStart = 0, packets = 0, samplesSent = 0;
    bool audioStarted = false;
    bool audioOpened = false;
    std::vector<uint8_t> asc;
    bool ascSent = false;

    // The caller's reference, given back by `vd_stream_free`.
    std::shared_ptr<VDStream> handle;
    // Last members: destroyed first, so queued work never sees a dead stream.
    std::unique_ptr<virodada::media::SerialQueue> audioQueue;
    std::unique_ptr<virodada::media::SerialQueue> videoQueue;
};
