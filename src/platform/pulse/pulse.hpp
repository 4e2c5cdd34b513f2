#pragma once
// The PulseAudio side of capture: the sound server's sources and its
// defaults, a recording stream of one source whose samples are stamped on
// the capture clock, and a playback stream for the microphone test. PipeWire desktops answer through their PulseAudio
// service. No PulseAudio header leaks from here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/capture/capture.hpp"

namespace virodada::pulse {

// The sound server: the one named, else PULSE_SERVER, else the user's.
struct Server {
    std::optional<std::string> address;
};

struct Source {
    std::string name;         // the server's source name, stable for a device
    std::string description;  // what the user reads; may be empty
    bool is_monitor = false;  // the monitor of a sink (what it plays)
};

struct Inventory {
    std::vector<Source> sources;  // in the server's order
    std::string default_source;
    std::string default_sink;
    std::string default_sink_monitor;  // the monitor source of the default sink
};

Result<Inventory> inventory(const Server& server = {});

inline constexpr uint32_t kSampleRate = 48'000;

// Stamps chunks of samples on the capture clock.
//
// The stamp of a chunk is the capture instant of its first sample. The
// sound server's timing reports give that instant exactly for the sample
// about to be read (the report's time less the stream's latency at that
// moment), without the jitter of when our thread gets to run; arrival
// times only ever bound it (a sample is never stamped after it reached us)
// or make us ask for a fresh report. Between reports chunks follow by
// sample count so consecutive chunks stay contiguous; the small error a
// report finds (sound cards and the monotonic clock drift apart by parts
// per million) is steered out at most `kMaxSlew` of each chunk's duration,
// well under a sample per chunk, so steering never leaves an audible seam.
// A report that disagrees by more than `resync_bound_ns` (lost samples, a
// suspended device, a latency change) anchors the clock afresh and marks
// the next chunk as a discontinuity, so an error is never carried along.
class SampleClock {
public:
    struct Stamp {
        int64_t pts_ns = 0;
        bool discontinuity = false;
    };
    static constexpr double kMaxSlew = 0.001;
    explicit SampleClock(uint32_t rate, int64_t resync_bound_ns = 40'000'000,
                         int64_t gap_after_ns = 200'000'000);

    // A timing report: the next sample to be stamped was captured at
    // `capture_ns`, as the server says at `now_ns` (when the report came).
    void measured(int64_t capture_ns, int64_t now_ns);
    // True when a chunk of `frames` that is ready at `arrival_ns` should wait
    // for a fresh report: the clock was never anchored, or the chunk's end
    // lies further behind its arrival than any latency explains (samples
    // stopped coming for a while, or were lost).
    bool needs_report(int64_t arrival_ns, size_t frames) const;
    // Stamps the next `frames` samples, which reached us at `arrival_ns`.
    Stamp stamp(int64_t arrival_ns, size_t frames);
    // Samples the server reported lost (a hole in the stream).
    void skip(size_t frames);
    bool anchored() const { return anchored_; }

private:
    uint32_t rate_;
    int64_t resync_bound_ns_;
    int64_t gap_after_ns_;
    bool anchored_ = false;
    bool discontinuity_ = false;  // the next stamp follows a fresh anchor
    int64_t anchor_ns_ = 0;       // capture instant of sample `anchor_frames_`
    uint64_t anchor_frames_ = 0;
    uint64_t frames_ = 0;         // samples stamped or skipped so far
    int64_t steer_ns_ = 0;        // correction still to be steered out
    int64_t at(uint64_t frame) const;
    void anchor(int64_t capture_ns, bool discontinuity);
};

struct CaptureSettings {
    std::string source;  // a source name; empty: the server's default source
    uint32_t channels = 2;
    uint32_t rate = kSampleRate;
    std::string stream_name = "Virodada capture";
};

// A recording stream of one source: interleaved float samples at `rate`.
// Buffers are handed out on the sound server client's thread.
class Capture final : public capture::AudioSource {
public:
    static Result<std::unique_ptr<Capture>> open(CaptureSettings settings, const Server& server = {},
                                                 capture::ClockRef clock = media::host_clock());
    ~Capture() override;
    Result<void> start(capture::AudioHandler on_buffer, capture::ErrorHandler on_error) override;
    void stop() override;

    struct Impl;

private:
    explicit Capture(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Plays 16-bit PCM once through a sink (the server's default unless named).
// Starting again stops what plays and begins from the start.
class Playback {
public:
    static Result<std::unique_ptr<Playback>> open(const Server& server = {});
    ~Playback();
    Result<void> play(std::vector<int16_t> interleaved, uint32_t channels, uint32_t rate,
                      const std::string& sink = {});
    // True until the last sample has left the sound server.
    bool playing() const;
    void stop();

    struct Impl;

private:
    explicit Playback(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace virodada::pulse
