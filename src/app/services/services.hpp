#pragma once
// What the window application reaches of the other subsystems: the camera
// feed and aiming, transcripts, titles, persona, streaming, pairing, remote
// machines and updates, each under the name the frame and the views use,
// over the subsystem's own types.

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
#include "aim/ptz.hpp"
#include "aim/ptz_worker.hpp"
#include "aim/tracking.hpp"
#include "bubble/avatar/assets.hpp"
#include "bubble/avatar/presentation.hpp"
#include "bubble/camera_feed/camera_feed.hpp"
#include "cameras/cameras.hpp"
#include "config/config.hpp"
#include "config/watch.hpp"
#include "displays/displays.hpp"
#include "effects/effects.hpp"
#include "mic_test/mic_test.hpp"
#include "naming/manager.hpp"
#include "naming/setup.hpp"
#include "paths/paths.hpp"
#include "persona/capture/capture.hpp"
#include "persona/editor/editor.hpp"
#include "platform/desktop/texture.hpp"
#include "record/standin.hpp"
#include "remote/discovery.hpp"
#include "session/engine.hpp"
#include "transcript/preflight/probe.hpp"
#include "transcript/setup_ui/setup.hpp"
#include "transcript/state/state.hpp"
#include "transcript/worker/worker.hpp"
#include "updates/updates.hpp"

struct ImGuiContext;

namespace virodada::app::viewport {
class Viewports;
}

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
    // Asks the worker to rename a recording; false when no worker takes it.
    bool rename(const fs::path& path, const std::string& name) { return send(transcript::cmd::Rename{path, name}); }
    void shutdown() { (void)send(transcript::cmd::Shutdown{}); }
    // Tells the worker when the settings file changed since the last call
    // (the first call only notes it): an idle worker sleeps until told.
    void follow_settings(const fs::path& config_path);

private:
    std::optional<transcript::worker::Handle> handle_;
    std::optional<config::Watch> settings_;
};

// One recording's transcript job state as the views show it.
using TranscriptView = transcript::view::TranscriptView;

// The view of a recording built from its transcript job manifest, keyed by
// the recording's comparison key; none when it has no job.
std::optional<TranscriptView> hydrate_transcript_job(const fs::path& recording);
// Drops the views of finished jobs whose recording file is gone; a job
// still running keeps its view.
void reconcile_library(std::vector<TranscriptView>& views);

// The readiness probe of the speech-to-text helper.
using ProbeHandle = transcript::preflight::ProbeHandle;

// The speech model setup panel.
using SpeechSetup = transcript::setup_ui::Setup;

// Automatic titles: the title worker's manager.
class Naming {
public:
    static constexpr bool available() { return true; }
    Naming() : manager_(std::make_unique<naming::Manager>()) {}
    bool running() const { return manager_->running(); }
    std::deque<naming::Event> drain() { return manager_->drain(); }
    void tick(const fs::path& root, bool enabled, bool ollama, bool idle) { manager_->tick(root, enabled, ollama, idle); }
    // Stops the title in progress at once: a take starts, the application
    // quits, or the user renames the recording by hand.
    void stop() { manager_->cancel(); }
    bool stop_requested() const { return manager_->cancel_requested(); }

private:
    std::unique_ptr<naming::Manager> manager_;
};

// The title model setup worker behind the Transcript page's panel.
// `cancel` is its cancel flag, raised by quitting.
struct TitleSetup {
    std::unique_ptr<naming::setup::Setup> setup = std::make_unique<naming::setup::Setup>();
    Flag cancel = setup->cancel_flag();
    bool installing() const { return setup->running(); }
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
// file's machines, from the settings the application loaded (never a second
// read of the file).
class Discovery {
public:
    static constexpr bool available() { return true; }
    Discovery(const config::Config& settings, fs::path config_path)
        : settings_(settings), config_path_(std::move(config_path)), list_(settings_.machines, config_path_) {}
    std::vector<displays::Display> combined_displays(const std::vector<displays::Display>& local) const {
        return list_.combined_displays(local);
    }
    std::optional<std::string> key_for_display(const std::string& id) const { return list_.key_for_display(id); }
    std::optional<remote::RemoteTarget> remote_target_for_id(const std::string& id) const {
        return list_.remote_target_for_id(id);
    }
    void probe_idle_machines() { list_.probe_idle_machines(); }
    bool refresh_from_config() { return list_.refresh_from_config(settings_, config_path_); }
    bool poll() { return list_.poll(); }
    void mark_unreachable(const std::string& key, const std::string& message) { list_.mark_unreachable(key, message); }
    bool check_again(const std::string& key) { return list_.check_again(key); }
    // (message, key, label) of each machine that cannot be reached.
    std::vector<std::tuple<std::string, std::string, std::string>> offline_machines() const {
        return list_.offline_machines();
    }
    std::vector<::virodada::machines::discovery::MachineRow> rows() const { return list_.rows(); }
    void set_machines(const std::vector<config::Machine>& machines) { list_.set_machines(machines); }
    // The settings' machines followed by `paired` (the paired computers this
    // one may record); true when the list changed.
    bool set_current_machines(const std::vector<config::Machine>& paired) {
        std::vector<config::Machine> all = settings_.machines;
        all.insert(all.end(), paired.begin(), paired.end());
        return list_.set_current_machines(all);
    }
    ::virodada::machines::discovery::Discovery& list() { return list_; }

private:
    config::Config settings_;
    fs::path config_path_;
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
    // Whether every stopped camera worker has been joined.
    bool is_drained() const { return bubble::cleanup::CleanupTasks::default_registry().is_drained(); }
};

// The live camera feed of the bubble, over the bubble's own feed; the
// frame keeps one while the bubble or a preview needs the camera.
class CameraFeed {
public:
    static constexpr bool available() { return true; }
    // A feed of no camera, before one is chosen.
    CameraFeed() : CameraFeed(bubble::feed::CameraFeed::without_camera()) {}
    // Opens the camera with the user's effects; a take's diagnostics
    // recorder, when given, gets the feed's facts and images from the start.
    static std::optional<CameraFeed> start(const std::string& id, const effects::CameraEffects& effects,
                                           bubble::avatar::PresentationMode mode, diag::Diag diag = {});
    // The effects the feed was started with.
    const effects::CameraEffects& effects() const { return effects_; }
    // The effects worker is over its time budget and shows the picture
    // without effects.
    bool over_budget() const { return feed_->cells()->over_budget.load(); }
    // A take's diagnostics recorder: the feed's facts so far are recorded in
    // it, and its later facts and images go there.
    void attach_diag(diag::Diag diag) { feed_->attach_diag(std::move(diag)); }
    // Stops the feed; its worker's join and then the recorder's finish run
    // on the clean-up registry, never on the interface thread.
    static bubble::cleanup::Completion finish_diag(CameraFeed feed, diag::Diag diag) {
        return bubble::feed::CameraFeed::finish_diag(std::move(*feed.feed_), std::move(diag));
    }
    // Asks the bubble window to move to `at` (screen points) on its next frame.
    void move_bubble(bubble::frame::Point at) {
        feed_->position = at;
        feed_->placed = true;
        feed_->reposition = true;
    }
    std::optional<std::string> camera_error() const { return feed_->camera_error(); }
    // When the picture on screen arrived; none while nothing is shown.
    std::optional<Instant> picture_at() const { return texture_ ? feed_->image_at() : std::nullopt; }
    bubble::avatar::PresentationMode presentation() const;
    void set_presentation(bubble::avatar::PresentationMode mode);
    // The live picture inside the current window, `height` points high.
    void show_inline(float height);
    // `show_inline` drew in the current window's frame: the window then
    // repaints at the picture's pace.
    bool shown_inline_this_frame() const;
    // The round bubble in its own always-on-top window "Virodada camera",
    // over `display` when one is known; its place and picture go into
    // `slot` when one is given. True when the user moved it in this call.
    bool show(viewport::Viewports& views, ImGuiContext& ctx, float zoom, const std::optional<displays::Display>& display,
              const std::optional<persona::capture::BubbleSlot>& slot);

    // Assigning shows the picture without its effects (or with them again).
    class OriginalHold {
    public:
        explicit OriginalHold(std::shared_ptr<bubble::feed::Cells> cells) : cells_(std::move(cells)) {}
        OriginalHold& operator=(bool on) {
            cells_->original_hold = on;
            return *this;
        }
        operator bool() const { return cells_->original_hold.load(); }

    private:
        std::shared_ptr<bubble::feed::Cells> cells_;
    };
    OriginalHold show_original;

    bubble::feed::CameraFeed& feed() { return *feed_; }
    // A feed started elsewhere, such as over a test's opener.
    static CameraFeed over(bubble::feed::CameraFeed feed) { return CameraFeed(std::move(feed)); }

private:
    explicit CameraFeed(bubble::feed::CameraFeed feed, effects::CameraEffects effects = {});
    // Takes the feed's newest picture into the texture (and, for a slot,
    // into the slot's copy), and forgets a stale one.
    void take_picture(bubble::frame::Instant now, bool for_slot);
    uint32_t max_texture_side() const;
    static constexpr uint32_t kNoTextureLimit = 8192;
    // Shared so the frame may move the record; the picture's texture belongs
    // to the interface thread.
    std::shared_ptr<bubble::feed::CameraFeed> feed_;
    std::shared_ptr<desktop::Texture> texture_;
    // The picture on screen, kept for the recorder only while a slot is given.
    std::shared_ptr<const persona::capture::Image> slot_image_;
    effects::CameraEffects effects_;
    // The toolkit context and frame `show_inline` last drew in.
    const ImGuiContext* inline_context_ = nullptr;
    int inline_frame_ = -1;
};

// The hold gesture that shows the camera preview without its effects.
struct HoldState {
    std::optional<Instant> started;
    bool released = false;
};

// Built-in subject tracking of the tracking webcam; movable, so the frame
// may hold it by value.
class Aim {
public:
    Aim() = default;
    // Over another switch, for tests.
    explicit Aim(aim::SetTracking set, bubble::cleanup::CleanupTasks tasks)
        : control_(std::make_unique<aim::AimControl>(std::move(set), std::move(tasks))) {}
    aim::AimControl& control() { return *control_; }
    void shutdown() { control_->shutdown(); }

private:
    std::unique_ptr<aim::AimControl> control_ = std::make_unique<aim::AimControl>();
};
// The pan/tilt/zoom follow of webcams: the job gate and its worker.
class Ptz {
public:
    Ptz() : control(aim::v4l2_devices(cameras::device_node)) {}
    // Over other devices, for tests.
    explicit Ptz(aim::PtzControl c) : control(std::move(c)) {}
    aim::PtzControl control;
    void reset() { control.reset(); }
};

// The microphone test of the settings window.
using MicTest = ::virodada::mic_test::Test;

// One avatar asset choice.
using AssetRow = ::virodada::bubble::avatar::rows::AssetRow;

// Persona work on a chosen recording.
using PersonaEditor = ::virodada::app::persona::Editor;

// The recordings library view's state.
using Library = library::Library;

}  // namespace virodada::app::services
