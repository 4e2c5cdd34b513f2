#pragma once
// The session worker: the one thread that records for the interface. The
// interface sends it commands and drains its events; four shared flags say
// whether a take records, is paused, and captures the microphone and the
// system audio. One take runs at a time, from `Start` to `Saved` or `Failed`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "diag/diag.hpp"
#include "effects/effects.hpp"
#include "frame/framing.hpp"
#include "persona/capture/capture.hpp"
#include "record/standin.hpp"
#include "base/channel.hpp"
#include "session/engine.hpp"
#include "stream/session.hpp"
#include "stream/settings.hpp"

namespace virodada::session {

using Instant = std::chrono::steady_clock::time_point;

// The bubble camera's readiness, written by the interface every frame and
// read by the take's waits.
class CameraReady {
public:
    static std::shared_ptr<CameraReady> make() { return std::make_shared<CameraReady>(); }
    // The error text wins over the frame instant.
    void update(std::optional<Instant> latest_frame, std::optional<std::string> error);
    // An error, or whether the latest frame is fresh at `now`.
    Result<bool> check(Instant now) const;

    static constexpr std::chrono::milliseconds kFresh{500};

private:
    mutable std::mutex mu_;
    std::variant<std::optional<Instant>, std::string> value_;
};

struct CameraOnly {
    std::string camera_id;
    std::shared_ptr<PreviewFrames> preview = std::make_shared<PreviewFrames>();
};

// Every parameter of one take.
struct Start {
    fs::path out_dir;
    std::optional<CameraOnly> camera_only;
    std::optional<std::string> mic_id;
    std::optional<std::string> display;
    std::optional<remote::RemoteTarget> remote;
    std::optional<std::string> display_key;
    std::optional<std::string> avatar_asset_id;
    std::optional<std::string> avatar_provider;
    std::optional<std::string> calibration_id;
    std::optional<stream::settings::StreamSettings> stream;
    frame::Framing framing;
    std::shared_ptr<CameraReady> camera_ready;
    // After the countdown the take sends Countdown 0, and starts once the
    // interface has raised this flag (its panel is off the screen) and the
    // desktop has drawn the screen without it; none: the take starts at
    // the countdown's end.
    std::shared_ptr<std::atomic<bool>> screen_clear;
    // The desktop's id of the window that leaves the screen then (the
    // panel with the countdown): the take's first picture waits until the
    // desktop has drawn its place again (Engine::watch_redraw).
    std::optional<uint32_t> leaving_window;
    std::optional<persona::capture::BubbleSlot> bubble;
    effects::AudioEffects audio_effects;
    bool mic = true;
    bool system_audio = false;
    bool avatar = false;
    bool persona = false;
};

namespace cmd {
struct Start {
    std::unique_ptr<session::Start> start;
};
struct Pause {};
struct Resume {};
struct SwitchDisplay {
    std::string id;
};
struct SwitchRemote {
    remote::RemoteTarget target;
    std::string key;
};
struct SetMic {
    bool on;
};
struct SetSystemAudio {
    bool on;
};
struct RefreshExclusions {};
struct SetCrop {
    frame::Framing framing;
};
struct Stop {};
struct Quit {};
}  // namespace cmd

using Cmd = std::variant<cmd::Start, cmd::Pause, cmd::Resume, cmd::SwitchDisplay, cmd::SwitchRemote, cmd::SetMic,
                         cmd::SetSystemAudio, cmd::RefreshExclusions, cmd::SetCrop, cmd::Stop, cmd::Quit>;

namespace evt {
struct Phase {
    std::string text;
};
struct Notice {
    std::string text;
};
struct RemoteStatus {
    remote::RemoteFailure failure;
};
struct Countdown {
    uint8_t n;
};
struct Started {
    std::optional<diag::Diag> diag;
};
struct Paused {};
struct DisplayChanged {
    std::string id;
};
struct MicChanged {
    bool on;
};
// The take records without the microphone it was asked for; `why` says
// why and what the user can do. The user's choice stays as it was.
struct MicUnavailable {
    std::string why;
};
struct SystemAudioChanged {
    bool on;
};
// The take records without the system audio it was asked for, as
// MicUnavailable says of the microphone; the setting stays.
struct SystemAudioUnavailable {
    std::string why;
};
struct Stream {
    StreamStatus status;
};
struct Saved {
    Stats stats;
    std::string peak_memory;
};
struct Failed {
    std::string message;
    // The take was cut short by a fault: the message says what it kept.
    bool cut_short = false;
};
}  // namespace evt

using Evt = std::variant<evt::Phase, evt::Notice, evt::RemoteStatus, evt::Countdown, evt::Started, evt::Paused,
                         evt::DisplayChanged, evt::MicChanged, evt::MicUnavailable, evt::SystemAudioChanged,
                         evt::SystemAudioUnavailable, evt::Stream, evt::Saved, evt::Failed>;

using CmdSender = Channel<Cmd>::Sender;
using CmdReceiver = Channel<Cmd>::Receiver;
using EvtSender = Channel<Evt>::Sender;
using EvtReceiver = Channel<Evt>::Receiver;

// The shared flags; only the worker writes them.
struct Flags {
    std::atomic<bool> recording{false};
    std::atomic<bool> paused{false};
    std::atomic<bool> mic{true};
    std::atomic<bool> system_audio{false};
};

struct Handle {
    CmdSender commands;
    EvtReceiver events;
    std::shared_ptr<Flags> flags;
};

// The two ends of a take before recording begins.
inline constexpr std::string_view kQuitRequested = "quit requested";
inline constexpr std::string_view kCancelled = "cancelled";
Error quit_requested();
Error countdown_cancelled();
bool is_quit_requested(const Error& e);
bool is_countdown_cancelled(const Error& e);

inline constexpr std::chrono::nanoseconds kForever = std::chrono::nanoseconds::max();

// Time as the take sees it; tests give a clock of their own that moves only
// when the take waits.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() = 0;
    virtual void sleep(std::chrono::nanoseconds d) = 0;
    // Waits up to `limit` (or, with kForever, without a limit) for one command.
    virtual Received<Cmd> receive(CmdReceiver& commands, std::chrono::nanoseconds limit) = 0;
};
std::shared_ptr<Clock> system_clock();

// What a worker runs on.
struct Environment {
    std::shared_ptr<Engine> engine;
    std::shared_ptr<Clock> clock = system_clock();
    // The take's diagnostics recorder; off unless diagnostics are enabled.
    std::function<diag::Diag()> make_diag = [] { return diag::Diag::from_env(); };
};

// Starts the worker on "virodada-session" (detached) and gives the handle.
Handle spawn(Environment env);
// The worker's body; returns when the worker ends.
void worker(CmdReceiver commands, EvtSender events, std::shared_ptr<Flags> flags, const Environment& env);
// One take; success once `Saved` has been sent.
Result<void> take(Start start, CmdReceiver& commands, const EvtSender& events, const diag::Diag& diagnostics,
                  Flags& flags, const Environment& env);

// Waits, reading commands every 20 ms, until the bubble camera is ready.
// No cell: success at once.
Result<void> wait_for_camera(CmdReceiver& commands, const EvtSender& events,
                             const std::shared_ptr<CameraReady>& ready, std::chrono::seconds limit,
                             frame::Framing& framing, Clock& clock);

// With `clear` set: sends Countdown 0 and waits, reading commands, until
// the interface raises it (at most 2 s), then until `redraw` says the
// desktop has drawn where the panel was (at most 1 s), or, without a
// watch, for a moment. The watch is opened before this is called, while
// the panel is still shown.
Result<void> wait_for_clear_screen(CmdReceiver& commands, const EvtSender& events,
                                   const std::shared_ptr<std::atomic<bool>>& clear, ScreenRedraw* redraw,
                                   frame::Framing& framing, Clock& clock);

inline constexpr std::string_view kPhaseGrant = "Starting screen capture…";
inline constexpr std::string_view kPhaseCamera = "Starting camera…";
inline constexpr std::string_view kSaving = "Saving…";
inline constexpr std::string_view kCameraNotReady =
    "Camera did not become ready. Choose another camera or turn Camera off and try again.";
inline constexpr std::string_view kCameraDenied =
    "Camera permission denied. Check that your user may open the camera's device (the video group), or turn "
    "Camera off.";
inline constexpr std::string_view kCameraAccess =
    "Allow camera access: check that your user may open the camera's device (the video group).";
inline constexpr std::string_view kMicAccess =
    "Allow microphone access: check that the sound server is running and lets your user record.";
inline constexpr std::string_view kSystemAudioNotOpened =
    "the system audio could not be recorded. Check the sound settings, or turn System audio off on the Record tab.";
inline constexpr std::string_view kMicNotOpened =
    "the microphone could not be opened. Check the sound settings, or choose another microphone on the Record tab.";
inline constexpr std::string_view kCameraLost = "Camera disconnected or stopped delivering video";
inline constexpr std::string_view kCameraStopped = "Camera stopped";
inline constexpr std::string_view kNoStreamKey = "no stream key; add one in Settings → Stream";
inline constexpr std::string_view kStreamNotStarted = "the stream could not start; the log has the reason";
// Before what kept the key from the take, in the user's words.
inline constexpr std::string_view kKeyUnread = "the stream key could not be read: ";

// "{:.1} MiB" of a size in KiB.
std::string mib_text(uint64_t kib);

}  // namespace virodada::session
