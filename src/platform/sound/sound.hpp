#pragma once
// The sound server as capture and the microphone test use it: its sources
// and defaults, a recording stream of one source (an audio source stamped on
// the capture clock) and a playback stream. The desktop's own server comes
// from `system_server` (platform/sound/system.hpp); nothing here names
// PulseAudio, so a second backend is one more implementation of `Server`.

#include <chrono>
#include <cstdint>
#include <functional>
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
// The server has microphones but no default input to give a stream that
// names none (a PipeWire whose session manager keeps no default source).
inline constexpr std::string_view kNoDefaultSource = "no-default-source";
// The server linked the recording stream to nothing: PipeWire's pulse
// server says so ("Input/Output error") when its session manager found no
// source for it.
inline constexpr std::string_view kUnlinked = "unlinked";
// A server that took the connection and did not answer in time (a frozen
// daemon): the same outcome as one that is not there, said as such.
inline constexpr std::string_view kNoAnswer = "no-answer";
// The wait was given up because this thread's interrupt asked for it.
inline constexpr std::string_view kInterrupted = "interrupted";
// The server moved a recording stream that must not record an output
// (the microphone) to the monitor of one, or to a source it could not name.
inline constexpr std::string_view kMovedToMonitor = "moved-to-monitor";
// A running recording stream whose server went away (died, or restarts):
// the stream asks for it again on the same address and records the same
// source once it is back, its first buffer then marked `reconnected`.
inline constexpr std::string_view kServerGone = "server-gone";

// How long the sound server has to connect, and then to answer each request.
inline constexpr std::chrono::milliseconds kAnswerLimit{2500};

// While it lives, every wait on the sound server made on this thread also
// ends (kind kInterrupted) as soon as `interrupted` says so; it is asked a
// few times a tenth of a second. Scopes nest: the innermost one counts.
class InterruptScope {
public:
    explicit InterruptScope(std::function<bool()> interrupted);
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    friend bool interrupted();
    std::function<bool()> interrupted_;
    const InterruptScope* outer_;
};
// Whether this thread's waits on the sound server are to end now.
bool interrupted();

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
    // A microphone: should the server move the stream to the monitor of an
    // output, nothing more is delivered and the error handler hears of it
    // (kind kMovedToMonitor).
    bool refuse_monitor = false;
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
