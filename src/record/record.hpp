#pragma once
// The recording engine: one running take of a display into the native
// recording writer, with an optional live stream. Started from a screen
// grant on the main thread, changed by the live controls while it records,
// ended by `Recording::stop`.
//
// Threads: `start_with_stream` and every control that touches the capture
// stream run on the main thread (callers use `linux_rt::on_main`);
// `stop`, `poll_error`, `poll_remote_status` and `current_display` run on
// the session's thread. The stream's delivery threads meet the controls only
// through the short locks below.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "diag/diag.hpp"
#include "effects/effects.hpp"
#include "frame/framing.hpp"
#include "native/core/clock.hpp"
#include "persona/capture/capture.hpp"
#include "platform/screen_stream/screen_stream.hpp"
#include "platform/x11/x11.hpp"
#include "portal/portal.hpp"
#include "record/geometry.hpp"
#include "record/live.hpp"
#include "record/remote.hpp"
#include "record/standin.hpp"
#include "record/stream_config.hpp"
#include "record/types.hpp"
#include "record/writer.hpp"
#include "stream/session.hpp"

namespace virodada::record {

namespace fs = std::filesystem;

inline constexpr const char* kEncoderName = "libx264";

// Drops screen frames while the stream is reconfigured for another display,
// and until a frame of the new geometry arrives.
struct SwitchGate {
    std::optional<capture::Rect> awaiting;  // global points
    bool closed = false;
    // When the wait for the awaited rectangle began (capture clock); a
    // stream that never delivers the awaited geometry must not blank the
    // take for ever, so the wait ends after `kAwaitLimitNs`.
    int64_t awaiting_since_ns = 0;

    static constexpr int64_t kAwaitLimitNs = 2'000'000'000;

    // Whether a frame framed at `rect` (none: unknown), delivered at
    // `now_ns`, is written; clears the awaited rectangle when it matches.
    bool admit(const std::optional<capture::Rect>& rect, int64_t now_ns);
};

// When one sound source of a take delivers, and how long it fell silent
// for more than a second while sound was expected of it (between `begin`
// and `end`: recording, not paused, not turned off), on the capture clock
// its samples are stamped on: sound that comes late (a process that stood
// still) but whole is no gap. Buffers arrive on the sound server client's
// thread, the rest on the take's.
class SoundWatch {
public:
    static constexpr int64_t kGapNs = 1'000'000'000;

    void begin(int64_t now_ns);
    // A buffer whose samples were captured from `from_ns` to `until_ns`,
    // arriving at `now_ns` after none came for `stalled_ns` (a server that
    // stood still, whose stamps may show no break).
    void arrived(int64_t from_ns, int64_t until_ns, int64_t stalled_ns = 0, int64_t now_ns = 0);
    void end(int64_t now_ns);
    int64_t silent_ns() const;
    // Whether anything arrived while sound was expected.
    bool delivered() const;

private:
    void close(int64_t now_ns);  // lock held
    mutable std::mutex mu_;
    std::optional<int64_t> since_;  // the end of the last samples, or the begin; none while nothing is expected
    int64_t begun_ = 0;             // when sound was last expected from
    int64_t silent_ns_ = 0;
    bool delivered_ = false;
};

// The projection of the framing's source rectangle on `display` into the
// encoded picture.
persona::capture::Projection edit_projection_for(const x11::Monitor& display, const frame::Framing& framing,
                                                 uint32_t width, uint32_t height);
std::vector<capture::Rect> display_bounds(const x11::Content& content);

// Why a microphone that could not be opened is left out of a take, and
// what the user can do, from the failure's kind: no microphone at all, the
// chosen one not connected, one another program holds, or the sound
// server's own reason.
std::string mic_unavailable_words(const Error& e);
// The same for the system audio.
std::string system_audio_unavailable_words(const Error& e);

// What the engine reads of the machine; tests point it at their own
// servers and display lists.
struct Environment {
    screen::Backend backend;
    // The shareable content (displays and windows); the X server of
    // `backend` when unset.
    std::function<Result<x11::Content>()> content;
    int own_pid = 0;  // 0: this process
    std::shared_ptr<const media::Clock> clock;  // the writer's and the live encoder's host clock
    // Starts the publisher session of a streamed take;
    // `stream::StreamSession::start` when unset.
    live::SessionStart start_stream;
};

class ScreenCapture;

// Opens the take's sound sources on the grant's stream now, as the start
// will ask for them, so that they are flowing by the take's first picture
// (call it before the countdown). A source that cannot be opened is left to
// the start, which says so and goes on without it. Main thread.
void open_sound_ahead(const portal::Grant& grant, const Audio& audio);

class Recording {
public:
    // Takes the grant over, sizes the stream for the framing, creates the
    // writer (and the live stream when `stream` is given), installs the
    // outputs and starts capturing. Main thread.
    static Result<Recording> start_with_stream(portal::Grant grant, fs::path path, Audio audio,
                                               frame::Framing framing, diag::Diag diagnostics,
                                               std::optional<stream::StreamConfig> stream,
                                               Environment env = {});

    Recording(Recording&&) noexcept;
    Recording& operator=(Recording&&) noexcept;
    // A recording dropped without `stop` cancels its file.
    ~Recording();

    const fs::path& path() const { return path_; }
    // What is captured now (after the start's fallbacks and every switch).
    AudioState audio() const;
    uint32_t width() const;
    uint32_t height() const;

    // The live controls, which the screen half carries out; main thread.
    LiveControls& controls();

    // Session thread.
    std::optional<remote::RemoteFailure> poll_remote_status();
    // A remote display that has sent no picture for a while: "No picture
    // from {machine} for N s" as it grows, then an empty text once pictures
    // come again or the remote is given up; none when nothing changed.
    std::optional<std::string> poll_remote_notice();
    // A sound server that went away during the take, or came back: what to
    // tell the user now ("The sound server went away at 0:01.5 …"); none
    // when nothing happened since the last call.
    std::optional<std::string> poll_sound_notice();
    std::string current_display() const;
    // The first capture error, else the writer's failure; taking it empties
    // the capture's slot.
    std::optional<std::string> poll_error();
    // Why the take ended without an error (the desktop stopped sharing the
    // screen); the take is then stopped and saved as it is.
    std::optional<std::string> poll_ended();

    // The take ends now, however long what comes before the stop takes (a
    // return from a remote display that must first hear its goodbye): the
    // file ends here. The first call counts; `stop` makes it too.
    void mark_end();

    // Ends the capture (on the main thread), finishes the file, ends the
    // live stream without waiting for it and runs the finishing passes.
    static Result<Stats> stop(Recording recording);

    // For tests and the diagnostics of the record command.
    ScreenCapture* screen() const { return screen_.get(); }
    // The live stream's publisher session; null when the take does not stream.
    stream::StreamSession* stream_session() const { return live_ ? live_->session() : nullptr; }

private:
    Recording() = default;
    fs::path path_;
    std::optional<live::Live> live_;
    std::unique_ptr<ScreenCapture> screen_;
    std::shared_ptr<writer::Writer> writer_;
    diag::Diag diag_;
};

// The screen half of a recording.
class ScreenCapture final : public LiveControls {
public:
    ~ScreenCapture() override;

    Result<Cut> pause() override;
    Result<Cut> resume() override;
    Result<void> set_mic(bool on) override;
    Result<void> set_system_audio(bool on) override;
    Result<void> set_crop(const frame::Framing& framing) override;
    Result<void> refresh_exclusions() override;
    Result<void> switch_display(const std::string& id) override;
    // Another computer's display: its stream replaces the local frames
    // until it ends or the take switches away. Runs on the caller's thread
    // (it waits for the first remote frame); the switch back to the local
    // display it may need goes to the main thread.
    Result<void> switch_remote(const remote::RemoteTarget& target) override;
    // A lost remote stream, after the capture went back to the local display.
    std::optional<remote::RemoteFailure> poll_remote_status();
    std::optional<std::string> poll_remote_notice();
    // Ends a running remote capture and waits for its child and threads;
    // nothing when none runs. Also waits for remotes retired earlier.
    void end_remote();
    // Removes the outputs and stops the stream.
    std::optional<Error> end_capture();

    std::string current_display() const;
    AudioState audio() const { return {mic_, system_audio_, mic_unavailable_, system_audio_unavailable_}; }
    uint64_t frames_captured() const { return frames_captured_->load(); }
    screen::StreamConfig configuration() const { return configuration_; }
    double logical_width() const { return logical_width_; }
    double logical_height() const { return logical_height_; }
    uint32_t out_width() const { return out_width_; }
    uint32_t out_height() const { return out_height_; }
    std::optional<persona::capture::Projection> projection() const;
    BubbleGeometry geometry() const { return geometry_->get(); }
    screen::Stats stream_stats() const;

private:
    friend class Recording;
    ScreenCapture() = default;

    Result<x11::Content> content() const;
    Result<screen::ContentFilter> filter_for(const x11::Content& content, const x11::Monitor& display) const;
    void refresh_geometry(const x11::Content& content, const x11::Monitor& display);
    Result<void> register_audio(screen::OutputKind kind);
    void remove_audio(screen::OutputKind kind);
    // Turns the microphone or the system audio on or off.
    Result<void> set_sound(screen::OutputKind kind, bool on);
    // A switch among the monitors the desktop shares: a stream of the
    // other monitor's node takes the outputs over.
    Result<void> switch_shared(const x11::Monitor& display, const screen::StreamConfig& config,
                               const screen::ContentFilter& filter);
    // The bubble the writer composes into local pictures: none on a shared
    // screen, whose pictures already show the bubble's own window (the
    // portal cannot leave it out), so it appears once. Remote pictures
    // still get it.
    std::optional<persona::capture::BubbleSlot> local_bubble() const {
        return share_ ? std::nullopt : bubble_;
    }
    // One picture of the local display, pushed as a screen frame, so the
    // file shows it at once after a remote source instead of its last frame.
    Result<void> push_screenshot(const screen::ContentFilter& filter);
    // Stops the remote source's frames at once and leaves the wait for its
    // child (seconds) to a thread of its own, so the main thread keeps
    // drawing; `end_remote` joins it.
    void retire_remote();

    // A Wayland take's share, kept until its stream is gone.
    std::shared_ptr<portal::Share> share_;
    std::unique_ptr<screen::Stream> stream_;
    capture::VideoHandler on_frame_;
    screen::StreamConfig configuration_;
    std::shared_ptr<writer::Writer> writer_;
    std::shared_ptr<portal::ErrorSlot> error_;
    std::shared_ptr<std::atomic<uint64_t>> frames_captured_ = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<Shared<SwitchGate>> gate_ = std::make_shared<Shared<SwitchGate>>();
    std::shared_ptr<Shared<BubbleGeometry>> geometry_ = std::make_shared<Shared<BubbleGeometry>>();
    std::shared_ptr<Shared<persona::capture::Projection>> projection_;  // editable takes
    std::optional<persona::capture::BubbleSlot> bubble_;
    std::optional<screen::OutputId> screen_output_;
    Shared<std::optional<screen::OutputId>> mic_output_;
    Shared<std::optional<screen::OutputId>> audio_output_;
    std::optional<std::string> mic_id_;
    mutable std::mutex display_mu_;
    std::string display_;
    frame::Framing framing_;
    double logical_width_ = 0, logical_height_ = 0;
    uint32_t out_width_ = 0, out_height_ = 0;
    bool mic_ = false, system_audio_ = false;
    std::optional<std::string> mic_unavailable_;
    std::optional<std::string> system_audio_unavailable_;
    std::shared_ptr<SoundWatch> mic_watch_ = std::make_shared<SoundWatch>();
    std::shared_ptr<SoundWatch> system_watch_ = std::make_shared<SoundWatch>();
    // Tells the watches whether sound is expected of each source now.
    void expect_sound(bool mic, bool system_audio);
    // Starts the capture; a source that keeps it from starting is left out
    // and said, one at a time: the microphone when the failure is its own
    // (or it is all that is left), else the system audio. A sound server
    // that is gone or does not answer costs the take its sound, never the
    // take. `wait_for_sound`: sources opened now are waited for.
    Result<void> start_leaving_out(bool wait_for_sound);
    // Switched off by the user during the take.
    bool mic_switched_off_ = false, system_audio_switched_off_ = false;
    bool editable_ = false;
    diag::Diag diag_;
    Environment env_;
    // Set while remote frames are recorded: local frames stay out.
    std::shared_ptr<std::atomic<bool>> streaming_ = std::make_shared<std::atomic<bool>>(false);
    // Last, so it stops before the stream and the writer it feeds.
    std::unique_ptr<remote::RemoteRuntime> remote_;
    std::vector<std::thread> retired_remotes_;
    int64_t stall_shown_ = 0;  // the whole seconds the last stall notice said
    // A sound server that went away (take thread): each source's open
    // absence, and the words of each one that ended or is still open.
    struct SoundAway {
        std::string source;  // "the microphone", "the system audio"
        std::string went;    // the take time it went away, "0:01.5"
        std::optional<std::string> back;
    };
    std::vector<SoundAway> sound_away_;
    std::optional<std::string> poll_sound_notice();
    std::vector<std::string> sound_server_words() const;
};

namespace finalize {

// The writer's frames, or the error of the end of the take; plus whether
// the writer finished its file.
struct FinishOutcome {
    Result<uint64_t> frames;
    bool writer_finished = false;
    // Ending the capture failed although the writer finished.
    std::optional<Error> capture_error;
    uint64_t frames_written = 0;
    // The file was being written when a write failed; its whole fragments stay.
    bool writer_failed_after_start = false;
};

FinishOutcome finish_after_capture(std::optional<Error> capture_stop_error, const writer::Writer& writer);
// After the finish: the screen frames the writer dropped while its video was
// behind, said on standard error when there were any and recorded as the
// fact "encode.writer" (`drops`).
uint64_t report_drops(const writer::Writer& writer, const diag::Diag& diagnostics);
// "finalize recording: " before the text, unless it is already there.
Error wrap_finalize(std::string_view text);
Error wrap_finalize(const Error& error);
// The file the writer made, found where it is now (renamed or moved with
// its folders on its file system); when the writer finished it, completed
// there (`Writer::complete`: the loudness pass, the persona records) and
// found again, so what follows is done where the take is after the pass.
Result<fs::path> complete_file(writer::Writer& writer, bool writer_finished);
// The size of the writer's file, by its descriptor; an empty file or one
// that was removed is an error.
Result<uint64_t> check_output(const writer::Writer& writer);

}  // namespace finalize

}  // namespace virodada::record
