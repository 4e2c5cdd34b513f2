#pragma once
// What the loudness entry points share: the run object of one call, its
// watchdog, and the FFmpeg steps common to decode, inspect and rewrite.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "native/core/ffmpeg.hpp"
#include "native/core/queue.hpp"

namespace virodada::native::loudness {

inline constexpr int kRate = 48000;
inline constexpr int kChannels = 2;

// Shared state of one call. Every unit of work adds to `steps`, which the
// watchdog reads to tell a slow take from a stuck one.
struct Run {
    std::atomic<int64_t> steps{0};
    std::atomic<int32_t> remaining{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> read_cancelled{false};
    int result = -1;  // written by the work before `finished` is signalled
    media::Latch finished;
    media::SerialQueue work{"virodada.loudness.work"};

    void fail(std::string message);  // the first failure wins
    std::string failure();

private:
    std::mutex mu_;
    std::string failure_;
};

using media::av_error_text;
using media::CodecPtr;
using media::FramePtr;
using media::InputPtr;
using media::OutputPtr;
using media::PacketPtr;
using media::SwrPtr;

double grace_seconds(double stall_limit);

// Runs `work` on the run's work queue and waits for it, counting seconds in
// which `steps` did not move. 1 when the work ended; after a stall: 0 when it
// stopped within the grace period (after `cancel`), -1 when it did not.
int watched(const std::shared_ptr<Run>& run, double stall_limit, std::function<void()> cancel,
            std::function<void()> work);

// Opens the file with reads that give up once the run is stopped, and loads
// its stream list; null with the failure recorded in the run.
InputPtr open_tracks(const char* path, const std::shared_ptr<Run>& run);

// The first audio track with its enabled flag set, or -1: the track the pass
// measures and processes.
int mixed_track(const AVFormatContext* input);

// Opens a decoder for one stream; null with the failure recorded in the run.
CodecPtr open_decoder(const AVStream* stream, Run& run);

// Turns decoded frames into interleaved stereo float at 48 kHz, checking
// that they follow each other without a gap from time 0.
class PcmCopier {
public:
    explicit PcmCopier(AVRational time_base) : time_base_(time_base) {}
    // Appends the frame's audio to `out`; false with `failure` set.
    bool copy(const AVFrame* frame, std::vector<float>& out, std::string& failure);
    // Appends what the converter still holds (only when it resamples).
    bool flush(std::vector<float>& out, std::string& failure);

private:
    AVRational time_base_;
    SwrPtr swr_;
    int in_rate_ = 0;
    int64_t next_ = 0;  // expected position of the next frame, in input samples
};

// The message, or the fixed one when there is none, into a caller's buffer.
void write_error(char* buffer, size_t size, const std::string& message);

}  // namespace virodada::native::loudness
