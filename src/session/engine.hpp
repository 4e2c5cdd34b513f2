#pragma once
// What the take asks of the recording engine, as a small table of calls: a
// grant or an open camera, a running recording with its live controls, and
// the few services around a take (stream key, presentation record). The
// program's engine is one implementation; tests give their own, which
// produces real files where the take looks at them.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "diag/diag.hpp"
#include "frame/framing.hpp"
#include "record/types.hpp"
#include "secrets/redacted.hpp"
#include "stream/session.hpp"
#include "stream/settings.hpp"

namespace virodada::session {

namespace fs = std::filesystem;

// The take's own types, shared with the recording engine.
using record::Audio;
using record::AudioState;
using record::Cut;
using record::Duration;
using record::LiveControls;
using record::Stats;

// The live stream's status, as the stream client keeps it.
using stream::StreamStatus;

// The latest camera image for the interface's preview, and how storing one
// asks the window that shows it to repaint.
struct PreviewFrames {
    struct Image {
        std::vector<uint8_t> rgba;
        uint32_t width = 0, height = 0;
    };
    std::mutex mu;
    std::optional<Image> latest;

    // Set once, by the view that shows the preview; later calls change
    // nothing. `ask` must be safe to call from any thread.
    void set_repaint(std::function<void()> ask) {
        std::call_once(repaint_once_, [&] {
            repaint_ = std::move(ask);
            repaint_set_.store(true, std::memory_order_release);
        });
    }
    // The producer, after it stored an image.
    void ask_repaint() const {
        if (repaint_set_.load(std::memory_order_acquire) && repaint_) repaint_();
    }

private:
    std::once_flag repaint_once_;
    std::atomic<bool> repaint_set_{false};
    std::function<void()> repaint_;
};

// A prepared picture source: a screen grant or an open camera. Dropping it
// releases the grant or closes the camera.
class Source {
public:
    virtual ~Source() = default;
    // The granted display's id; empty for a camera.
    virtual std::string display_id() const { return {}; }
    // Opens the take's sound sources ahead of the start, so that they are
    // flowing by its first picture; what cannot be opened is left to the
    // start. Main thread.
    virtual void open_sound(const Audio&) {}
};

class CameraSource : public Source {
public:
    // Whether a native camera take is held at all.
    virtual bool open() const = 0;
    // The camera's live frame size; none when it is no longer live.
    virtual std::optional<std::pair<uint32_t, uint32_t>> live_size() const = 0;
};

// The place a window of ours leaves on the screen, watched from while it
// is still shown: `drawn` (which never waits) tells once the desktop has
// drawn that place again without it.
class ScreenRedraw {
public:
    virtual ~ScreenRedraw() = default;
    virtual bool drawn() = 0;
};

enum class Permission { Authorized, Undetermined, Denied };
enum class Device { Camera, Microphone };

// One running take: its live controls and what the take reads of it.
class Recording : public LiveControls {
public:
    virtual std::optional<remote::RemoteFailure> poll_remote_status() = 0;
    // A remote display without pictures for a while, or an empty text when
    // that is over (Recording::poll_remote_notice).
    virtual std::optional<std::string> poll_remote_notice() { return std::nullopt; }
    // A sound server that went away or came back (Recording::poll_sound_notice).
    virtual std::optional<std::string> poll_sound_notice() { return std::nullopt; }
    virtual std::string current_display() const = 0;
    // The capture's first error, else the writer's; taking it empties it.
    virtual std::optional<std::string> poll_error() = 0;
    // Why the capture ended without an error (the desktop stopped sharing
    // the screen): the take stops and is saved.
    virtual std::optional<std::string> poll_ended() { return std::nullopt; }
    virtual AudioState audio() const = 0;
    // Whether the take's first picture has arrived: its file begins there.
    virtual bool pictures_started() const { return true; }

    // The live stream session, when the take has one.
    virtual bool has_stream() const { return false; }
    // Status changes waiting since the last call.
    virtual std::vector<StreamStatus> stream_updates() { return {}; }
    virtual std::optional<StreamStatus> stream_snapshot() { return std::nullopt; }
    virtual void close_stream_input(const std::string& /*reason*/) {}

    // The take ends now: what comes before `stop` (a return from a remote
    // display) does not lengthen it.
    virtual void mark_end() {}
    // Ends the capture, finishes the file and the finishing passes.
    virtual Result<Stats> stop() = 0;
};

class Engine {
public:
    virtual ~Engine() = default;

    // Main thread.
    virtual Result<std::unique_ptr<Source>> grant_display(const std::optional<std::string>& display) = 0;
    // A grant for which the desktop may show its own dialog (a Wayland
    // desktop's screen sharing): asked on the take's thread, with
    // `cancelled` polled while the dialog waits for the user. None when this
    // engine grants on the main thread with `grant_display`.
    virtual std::optional<Result<std::unique_ptr<Source>>> grant_display_asking(
        const std::optional<std::string>& /*display*/, const std::function<bool()>& /*cancelled*/) {
        return std::nullopt;
    }
    // A watch on the place `window` (the desktop's id of a window of ours)
    // leaves; none where the desktop cannot tell, and the take then gives
    // the desktop a moment instead.
    virtual std::unique_ptr<ScreenRedraw> watch_redraw(uint32_t /*window*/) { return nullptr; }
    // Asks the authorisation, starting the system's request when `request`.
    virtual Permission permission(Device device, bool request) = 0;
    virtual Result<std::unique_ptr<CameraSource>> open_camera(const std::string& camera_id, bool mic,
                                                              const std::optional<std::string>& mic_id,
                                                              std::shared_ptr<PreviewFrames> preview) = 0;
    // Consumes the source. A screen source must be started on the main thread.
    virtual Result<std::unique_ptr<Recording>> start(std::unique_ptr<Source> input, const fs::path& path,
                                                     const Audio& audio, const frame::Framing& framing,
                                                     const diag::Diag& diagnostics,
                                                     const std::optional<stream::StreamConfig>& stream) = 0;

    // The stored stream key; none when no key is stored.
    virtual Result<std::optional<secrets::RedactedText>> load_stream_key() = 0;
    virtual Result<stream::StreamConfig> stream_config(const stream::settings::StreamSettings& settings,
                                                       secrets::RedactedText key) = 0;
    virtual Result<fs::path> write_take_sidecar(const fs::path& video, bool avatar,
                                                const std::optional<std::string>& asset_id,
                                                const std::optional<std::string>& provider,
                                                const std::optional<std::string>& calibration_id) = 0;
};

}  // namespace virodada::session
