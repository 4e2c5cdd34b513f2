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

// Stamps chunks of samples on the capture clock. The first chunk is placed
// at its arrival minus the server's latency; later chunks follow by sample
// count, gently steered towards their arrival times (sound cards and the
// monotonic clock drift apart by parts per million). The server's latency
// reports are read only at the anchor, so a jump in them never moves the
// stamps. When samples stop arriving for longer than `resync_after_ns` (a
// suspended device, an overrun) the next chunk is anchored afresh on the
// clock and marked as a discontinuity, so the gap never shifts later samples.
class SampleClock {
public:
    struct Stamp {
        int64_t pts_ns = 0;
        bool discontinuity = false;
    };
    explicit SampleClock(uint32_t rate, int64_t resync_after_ns = 200'000'000);
    // `arrival_ns`: when the chunk reached us; `latency_ns`: how long before
    // that its first sample was captured, as the server reports it.
    Stamp stamp(int64_t arrival_ns, int64_t latency_ns, size_t frames);
    // Samples the server reported lost (a hole in the stream).
    void skip(size_t frames);

private:
    uint32_t rate_;
    int64_t resync_after_ns_;
    bool started_ = false;
    int64_t anchor_ns_ = 0;
    int64_t latency_ns_ = 0;  // at the anchor
    uint64_t frames_ = 0;
    int64_t position() const;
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
