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
#include <tuple>
#include <utility>
#include <vector>

#include "app/library/state.hpp"
#include "app/machines_ui/form.hpp"
#include "app/machines_ui/notice.hpp"
#include "app/pairing/panel.hpp"
#include "app/stream_ui/state.hpp"
#include "bubble/avatar/presentation.hpp"
#include "config/config.hpp"
#include "displays/displays.hpp"
#include "effects/effects.hpp"
#include "mic_test/mic_test.hpp"
#include "paths/paths.hpp"
#include "record/standin.hpp"
#include "remote/discovery.hpp"
#include "session/engine.hpp"
#include "updates/updates.hpp"

namespace virodada::app::services {

namespace fs = std::filesystem;
using Instant = std::chrono::steady_clock::time_point;

// A shared flag raised to stop or cancel background work.
using Flag = std::shared_ptr<std::atomic<bool>>;
inline Flag make_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The transcript worker's end of the interface: the commands it would take.
class TranscriptWorker {
public:
    static constexpr bool available() { return false; }
    // Queues a transcript job for a saved recording; false when no worker
    // takes it.
    bool queue(const fs::path&) { return false; }
    // Asks the worker to rename a recording; false when no worker takes it.
    bool rename(const fs::path&, const std::string&) { return false; }
    void shutdown() {}
};

// One recording's transcript job state as the views show it.
struct TranscriptView {
    std::string job;
    fs::path recording;
    fs::path key;
    uint8_t status = 0;
    uint64_t consumed_us = 0, duration_us = 0;
    std::string provider;
    std::string text;
};

// The view of a recording built from its transcript job manifest; none
// while transcripts are not part of the build.
inline std::optional<TranscriptView> hydrate_transcript_job(const fs::path&) { return std::nullopt; }
// Drops the views of finished jobs whose recording file is gone.
inline void reconcile_library(std::vector<TranscriptView>&) {}

// The readiness probe of the speech-to-text helper.
class ProbeHandle {
public:
    static constexpr bool available() { return false; }
    void request(bool, const std::optional<fs::path>&) { ++requests_; }
    void shutdown() { shut_down_ = true; }
    int requests() const { return requests_; }
    bool shut_down() const { return shut_down_; }
    // The latest readiness: none until a probe has answered.
    std::optional<bool> ready() const { return std::nullopt; }

private:
    int requests_ = 0;
    bool shut_down_ = false;
};

// The speech model setup panel: its cancel flag.
struct SpeechSetup {
    Flag cancel = make_flag();
    // Draws a running install or import; nothing runs without the store.
    void show_pending() {}
    void clear_message() {}
};

// Automatic titles: the title worker's stop flag and whether one runs.
class Naming {
public:
    static constexpr bool available() { return false; }
    Flag stop = make_flag();
    // Raised by a rename by hand, so a title in progress stops.
    Flag cancel = make_flag();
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

// Software updates: the manual check and the verified download, polled by
// every frame.
class Updates : public updates::Manager {
public:
    static constexpr bool available() { return true; }
    using updates::Manager::Manager;
};

// A machine named in a notice, with the texts to show.
using MachineNotice = machines::notice::MachineNotice;

// Remote machines and their displays: the machine list over the settings
// file's machines.
class Discovery {
public:
    static constexpr bool available() { return true; }
    Discovery() : settings_(config::Config::load()), list_(settings_.machines, paths::config_path()) {}
    std::vector<displays::Display> combined_displays(const std::vector<displays::Display>& local) const {
        return list_.combined_displays(local);
    }
    std::optional<std::string> key_for_display(const std::string& id) const { return list_.key_for_display(id); }
    std::optional<remote::RemoteTarget> remote_target_for_id(const std::string& id) const {
        return list_.remote_target_for_id(id);
    }
    void probe_idle_machines() { list_.probe_idle_machines(); }
    bool refresh_from_config() { return list_.refresh_from_config(settings_, paths::config_path()); }
    bool poll() { return list_.poll(); }
    void mark_unreachable(const std::string& key, const std::string& message) { list_.mark_unreachable(key, message); }
    bool check_again(const std::string& key) { return list_.check_again(key); }
    // (message, key, label) of each machine that cannot be reached.
    std::vector<std::tuple<std::string, std::string, std::string>> offline_machines() const {
        return list_.offline_machines();
    }
    std::vector<::virodada::machines::discovery::MachineRow> rows() const { return list_.rows(); }
    void set_machines(const std::vector<config::Machine>& machines) { list_.set_machines(machines); }
    ::virodada::machines::discovery::Discovery& list() { return list_; }

private:
    config::Config settings_;
    ::virodada::machines::discovery::Discovery list_;
};

// The Machines page's ssh machine form.
using HostPanelState = machines::panel::HostPanelState;

// Pairing with other computers.
using PairingPanel = pairing::PairingPanel;

// The Stream settings page: its key edit and the take's live stream status.
using StreamUi = stream_ui::StreamUi;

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
    static std::optional<CameraFeed> start(const std::string& id, const effects::CameraEffects&,
                                           bubble::avatar::PresentationMode) {
        return start(id);
    }
    std::optional<std::string> camera_error() const { return std::nullopt; }
    bubble::avatar::PresentationMode presentation() const { return bubble::avatar::PresentationMode::Camera; }
    void set_presentation(bubble::avatar::PresentationMode) {}
    // The live picture inside the current window, `height` points high.
    void show_inline(float) {}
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
using MicTest = ::virodada::mic_test::Test;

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

// The recordings library view's state.
using Library = library::Library;

}  // namespace virodada::app::services
