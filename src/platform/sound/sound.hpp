#pragma once
// The sound server as capture and the microphone test use it: its sources
// and defaults, a recording stream of one source (an audio source stamped on
// the capture clock) and a playback stream. The desktop's own server comes
// from `system_server` (platform/sound/system.hpp); nothing here names
// PulseAudio, so a second backend is one more implementation of `Server`.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/capture/capture.hpp"

namespace virodada::sound {

inline constexpr uint32_t kSampleRate = 48'000;

// Kinds (`Error::kind`) of a recording stream that cannot open: the source
// it names is not there, the device behind it is held by another program,
// or the server has no microphone at all for its default input.
inline constexpr std::string_view kNoSuchSource = "no-such-source";
inline constexpr std::string_view kSourceBusy = "source-busy";
inline constexpr std::string_view kNoMicrophone = "no-microphone";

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

struct CaptureSettings {
    std::string source;  // a source name; empty: the server's default source
    uint32_t channels = 2;
    uint32_t rate = kSampleRate;
    std::string stream_name = "Virodada capture";
};

// Plays 16-bit PCM once through a sink (the server's default when `sink` is
// empty). Starting again stops what plays and begins from the start.
class Playback {
public:
    virtual ~Playback() = default;
    virtual Result<void> play(std::vector<int16_t> interleaved, uint32_t channels, uint32_t rate,
                              const std::string& sink) = 0;
    // True until the last sample has left the sound server.
    virtual bool playing() const = 0;
    virtual void stop() = 0;
};

class Server {
public:
    virtual ~Server() = default;
    // Asks the server afresh.
    virtual Result<Inventory> inventory() const = 0;
    // A recording stream of one source: interleaved float samples at the
    // settings' rate, stamped on `clock`, handed out on the sound server
    // client's thread.
    virtual Result<std::unique_ptr<capture::AudioSource>> open_capture(CaptureSettings settings,
                                                                       capture::ClockRef clock) const = 0;
    virtual Result<std::unique_ptr<Playback>> open_playback() const = 0;
};

using ServerRef = std::shared_ptr<const Server>;

}  // namespace virodada::sound
