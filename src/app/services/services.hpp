#pragma once
// What the window application reaches of the subsystems that are not part of
// this build yet: the camera feed and aiming, transcripts, titles, persona,
// streaming, pairing, remote machines and updates. Each is the least the
// frame needs, behind the names the real parts will carry, and each says
// whether it is available; a view draws no control for a missing one. When a
// subsystem arrives, its real type replaces the stand-in here and the frame
// stays as it is.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "displays/displays.hpp"
#include "record/standin.hpp"
#include "session/engine.hpp"
#include "transcript/preflight/probe.hpp"
#include "transcript/setup_ui/setup.hpp"
#include "transcript/state/state.hpp"
#include "transcript/worker/worker.hpp"

namespace virodada::app::services {

namespace fs = std::filesystem;
using Instant = std::chrono::steady_clock::time_point;

// A shared flag raised to stop or cancel background work.
using Flag = std::shared_ptr<std::atomic<bool>>;
inline Flag make_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The transcript worker's handle; empty (every send refused) until the
// creator starts the worker.
class TranscriptWorker {
public:
    static constexpr bool available() { return true; }
    TranscriptWorker() = default;
    explicit TranscriptWorker(transcript::worker::Handle h) : handle_(std::move(h)) {}
    // Queues a transcript job for a saved recording; false when no worker
    // takes it.
    bool queue(const fs::path& path) { return send(transcript::cmd::Queue{path}); }
    bool send(transcript::TranscriptCmd c) { return handle_ && handle_->commands.send(std::move(c)); }
    // The next report without waiting.
    Received<transcript::TranscriptEvt> try_recv() {
        if (!handle_) return {};
        return handle_->events.try_recv();
    }
    void shutdown() { (void)send(transcript::cmd::Shutdown{}); }

private:
    std::optional<transcript::worker::Handle> handle_;
};

// One recording's transcript job state as the views show it.
using TranscriptView = transcript::view::TranscriptView;

// The readiness probe of the speech-to-text helper.
using ProbeHandle = transcript::preflight::ProbeHandle;

// The speech model setup panel.
using SpeechSetup = transcript::setup_ui::Setup;

// Automatic titles: the title worker's stop flag and whether one runs.
class Naming {
public:
    static constexpr bool available() { return false; }
    Flag stop = make_flag();
    bool running() const { return false; }
    void tick(const fs::path&, bool, bool) {}
};

// The title model installation: its cancel flag and whether one runs.
struct TitleSetup {
    Flag cancel = make_flag();
    bool installing() const { return false; }
    ~TitleSetup() {
        // A running installation stops when the application lets go of it.
        if (cancel) cancel->store(true);
    }
    TitleSetup() = default;
    TitleSetup(TitleSetup&&) = default;
    TitleSetup& operator=(TitleSetup&&) = default;
};

// Software updates.
class Updates {
public:
    static constexpr bool available() { return false; }
    void poll() {}
};

// A machine named in a notice, with the texts to show.
struct MachineNotice {
    std::string key;
    std::string text;
};

// Remote machines and their displays.
class Discovery {
public:
    static constexpr bool available() { return false; }
    std::vector<displays::Display> combined_displays(const std::vector<displays::Display>& local) const {
        return local;
    }
    std::optional<std::string> key_for_display(const std::string&) const { return std::nullopt; }
    std::optional<remote::RemoteTarget> remote_target_for_id(const std::string&) const { return std::nullopt; }
    void probe_idle_machines() {}
    bool refresh_from_config() { return false; }
    bool poll() { return false; }
    void mark_unreachable(const std::string&, const std::string&) {}
    bool check_again(const std::string&) { return false; }
    // (message, name, label) of each machine that cannot be reached.
    std::vector<std::tuple<std::string, std::string, std::string>> offline_machines() const { return {}; }
};

// The Machines page's form.
struct HostPanelState {
    bool open = false;
};

// Pairing with other computers.
class PairingPanel {
public:
    static constexpr bool available() { return false; }
    void tick() {}
    void close_pairing() {}
    void reset_form() {}
};

// The Stream settings page: its key edit and the take's live stream status.
class StreamUi {
public:
    static constexpr bool available() { return false; }
    std::optional<session::StreamStatus> live;
    void close() {}
    void commit_key() {}
};

// The process-wide list of background joins of stopped camera workers.
class CleanupTasks {
public:
    bool is_drained() const { return true; }
};

// The live camera feed of the bubble. The camera effects subsystem is not
// built, so no feed can be opened: a take with the bubble on records without
// a bubble camera.
class CameraFeed {
public:
    static constexpr bool available() { return false; }
    static std::optional<CameraFeed> start(const std::string&) { return std::nullopt; }
    std::optional<std::string> camera_error() const { return std::nullopt; }
    bool show_original = false;
};

// The hold gesture that shows the camera preview without its effects.
struct HoldState {
    std::optional<Instant> started;
    bool released = false;
};

// Built-in subject tracking and the pan/tilt/zoom follow of webcams.
class Aim {
public:
    void shutdown() {}
};
class Ptz {
public:
    void reset() {}
};

// The microphone test of the settings window.
struct MicTest {};

// One avatar asset choice.
struct AssetRow {
    std::string id;
    std::string provider;
    std::optional<std::string> block_reason;
};

// Persona work on a chosen recording.
class PersonaEditor {
public:
    bool rendering() const { return false; }
    void cancel_render() {}
};

// The recordings library view's state that the frame touches.
struct Library {
    std::optional<fs::path> rename_pending;
    std::optional<fs::path> scanned_folder;
    bool scan_pending = false;
    std::optional<Instant> rescan_at;
    std::string notice;
    std::optional<fs::path> remembered;

    // Drops a pending scan, so the next frame of the view scans again.
    void rescan() {
        scanned_folder.reset();
        scan_pending = false;
        rescan_at.reset();
    }
    void remember(const fs::path& path) { remembered = path; }
};

}  // namespace virodada::app::services
