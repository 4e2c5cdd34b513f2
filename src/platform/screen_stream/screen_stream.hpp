#pragma once
// The screen-capture stream of one display: pictures from the X server at
// the configured rate and size, with the cursor and without the windows the
// content filter leaves out, plus the system audio (the monitor of the
// default PulseAudio sink) and the microphone (a PulseAudio source). It is
// configured, reconfigured while it runs, and given outputs that receive
// the samples, in the manner of a system capture service.
//
// Screen frames are delivered on the stream's thread "virodada-screen";
// audio buffers on the sound server client's threads. Handlers must return
// quickly and must not call back into the stream.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "platform/capture/capture.hpp"
#include "platform/pipewire/pipewire.hpp"
#include "platform/sound/system.hpp"
#include "platform/x11/x11.hpp"

namespace virodada::screen {

// What the stream shows: one display (its id and frame in root pixels) and
// the client windows painted out of the picture.
struct ContentFilter {
    std::string display_id;
    capture::Rect display_frame;
    std::vector<uint32_t> excluded_windows;
};

struct StreamConfig {
    uint32_t width = 0;   // picture size; 0 takes the source rectangle's size
    uint32_t height = 0;
    // The captured part of the display, in points from the display's top-left
    // corner; none is the whole display.
    std::optional<capture::Rect> source_rect;
    bool scales_to_fit = true;
    bool shows_cursor = true;
    uint32_t queue_depth = 3;  // frames a consumer may hold before frames are dropped
    int64_t min_frame_interval_ns = 1'000'000'000 / 30;
    bool captures_audio = false;
    // Kept for the engine's configuration; the monitor of a PulseAudio sink
    // cannot leave one client's sound out, and this program plays nothing
    // while it records.
    bool excludes_current_process_audio = true;
    bool captures_microphone = false;
    std::optional<std::string> microphone_device;  // a PulseAudio source name; none: the default
    uint32_t sample_rate = sound::kSampleRate;
    uint32_t channel_count = 2;
};

enum class OutputKind { Screen, SystemAudio, Microphone };
using OutputId = uint64_t;

// A sound source of a running capture whose server went away, or came back
// and records again, at `at_ns` on the stream's clock.
struct SoundNote {
    OutputKind kind = OutputKind::Microphone;
    bool back = false;
    int64_t at_ns = 0;
    std::string why;  // the server's words, when it went away
};

// Where the stream gets its pictures and sound, and its clock; tests point
// these at their own servers.
struct Backend {
    x11::Server x;
    // When set, pictures come from this PipeWire node (a monitor the desktop
    // shares through its screen-cast portal) and no X server is touched for
    // them; the filter's excluded windows cannot apply there. The stream owns
    // the target's fd once `Stream::create` has been called with it.
    std::optional<pipewire::Target> pipewire;
    sound::ServerRef sound = sound::system_server();
    capture::ClockRef clock = media::host_clock();
};

struct Stats {
    uint64_t frames_delivered = 0;
    uint64_t ticks_missed = 0;       // frame times passed while a grab was still running
    uint64_t frames_dropped_busy = 0;  // the consumer held every frame buffer
    uint64_t grab_failures = 0;
};

// The longest a take's start waits for its sound sources' first samples: a
// PulseAudio sink whose clients ask for no low latency renders up to two
// seconds ahead (the null sink does), and a new recording stream on its
// monitor gets nothing until that has played.
inline constexpr std::chrono::milliseconds kSoundStartLimit{2500};

class Stream {
public:
    // `on_stopped` is called once when capture ends because of an error (the
    // display went away, the sound server failed).
    static Result<std::unique_ptr<Stream>> create(ContentFilter filter, StreamConfig config,
                                                  capture::ErrorHandler on_stopped, Backend backend = {});
    ~Stream();

    StreamConfig configuration() const;
    ContentFilter content_filter() const;
    // Applied from the next frame on; audio sources are opened or closed at once.
    Result<void> update_configuration(const StreamConfig& config);
    Result<void> update_content_filter(const ContentFilter& filter);

    Result<OutputId> add_screen_output(capture::VideoHandler handler);
    Result<OutputId> add_audio_output(OutputKind kind, capture::AudioHandler handler);
    // Returns once the handler is no longer called.
    bool remove_output(OutputId id);

    // Opens the sound sources `config` asks for (only its sound settings are
    // read) before the capture starts, which keeps them: a sound server may
    // take a while before a new recording stream delivers (a sink that
    // rendered ahead of time gives its monitor nothing until that has
    // played), and a take has its sound from its first picture on only when
    // its sources are flowing by then. What they deliver before there are
    // outputs goes nowhere; a source lost meanwhile is opened again by the
    // start.
    Result<void> open_sound(const StreamConfig& config);
    // Runs `open` (which opens sources with `open_sound`) on a thread of
    // its own, so that a sound server slow to answer holds up neither a
    // countdown nor its signals. Every other call that touches the sound
    // waits for it first (and, when the caller's thread is interrupted,
    // interrupts it); dropping the stream interrupts it at once.
    void open_sound_behind(std::function<void()> open);
    // Waits until every open sound source has delivered, or was lost, for at
    // most `limit`.
    void await_sound(std::chrono::milliseconds limit) const;

    Result<void> start_capture();
    // Returns once no handler runs any more.
    Result<void> stop_capture();
    // Stops the pictures and keeps the sound sources open, their sound still
    // reaching the outputs: a recording stream opened anew delivers nothing
    // until what its sink rendered ahead has played (a second or more), so a
    // capture started again after a pause has its sound at once only from
    // sources that never closed. Returns once no picture handler runs.
    Result<void> pause_capture();
    bool capturing() const;
    Stats stats() const;
    // What the sound sources' servers did since the last call, oldest first.
    // A server that goes away while the capture runs costs only its sound:
    // the source comes back by itself when the server does.
    std::vector<SoundNote> take_sound_notes();
    // A shared screen's stream: waits up to `timeout` for the desktop's
    // first picture and gives its size in pixels (upright); fails with kind
    // "timeout" when none came, or with the stream's end.
    Result<std::pair<uint32_t, uint32_t>> first_picture(std::chrono::milliseconds timeout) const;

    struct Impl;

private:
    explicit Stream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// One picture of the filter's display under the configuration, taken now.
Result<capture::VideoFrame> screenshot(const ContentFilter& filter, const StreamConfig& config,
                                       const Backend& backend = {});

// Grab settings for a filter and configuration (exposed for tests).
x11::GrabSettings grab_settings(const ContentFilter& filter, const StreamConfig& config);

}  // namespace virodada::screen
