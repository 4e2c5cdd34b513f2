#pragma once
// The PulseAudio backend of the sound server: its sources and defaults, a
// recording stream of one source whose samples are stamped on the capture
// clock, and a playback stream for the microphone test. PipeWire desktops
// answer through their PulseAudio service. No PulseAudio header leaks from
// here; consumers reach it through `sound::Server`.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/capture/capture.hpp"
#include "platform/sound/sound.hpp"

namespace virodada::pulse {

// The sound server: the one named, else PULSE_SERVER, else the user's.
struct Server {
    std::optional<std::string> address;
};

using sound::CaptureSettings;
using sound::Inventory;
using sound::kSampleRate;
using sound::Source;

Result<Inventory> inventory(const Server& server = {});

// How much sound a recording stream asks the server to hand over at a time.
// PipeWire's pulse server runs the whole sound graph at the smallest
// fragment any stream asks for, rounded down to a power of two: 10 ms made
// it 256 samples (5.3 ms), cycles a busy desktop misses again and again,
// each miss losing sound for every stream on it. From PipeWire's default
// cycle (1024 samples at 48 kHz, 21.3 ms) on, a take leaves the graph as it
// was; well under the time the writer waits for late sound.
inline constexpr std::chrono::milliseconds kFragment{25};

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

class Playback final : public sound::Playback {
public:
    static Result<std::unique_ptr<Playback>> open(const Server& server = {});
    ~Playback() override;
    Result<void> play(std::vector<int16_t> interleaved, uint32_t channels, uint32_t rate,
                      const std::string& sink) override;
    bool playing() const override;
    void stop() override;

    struct Impl;

private:
    explicit Playback(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The sound server interface over one PulseAudio server.
class SoundServer final : public sound::Server {
public:
    // The name `Server` here is the interface's: the address is spelled in full.
    explicit SoundServer(pulse::Server server = {}) : server_(std::move(server)) {}
    Result<Inventory> inventory() const override;
    Result<std::unique_ptr<capture::AudioSource>> open_capture(CaptureSettings settings,
                                                               capture::ClockRef clock) const override;
    Result<std::unique_ptr<sound::Playback>> open_playback() const override;

private:
    pulse::Server server_;
};

}  // namespace virodada::pulse
