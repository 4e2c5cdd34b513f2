#pragma once
// The window application: one object that owns the settings, the session
// worker's handle, the display, camera and microphone lists, the tray
// presence and the state of every view, driven once per frame on the main
// thread. The views are methods of this object and read and change its
// members; workers reach it only through channels that `pump` drains.
//
// Everything the frame does to the desktop goes through `Platform`, and all
// time through `Clock`, so the logic runs in tests over fakes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/placement/placement.hpp"
#include "app/services/services.hpp"
#include "base/error.hpp"
#include "cameras/cameras.hpp"
#include "config/config.hpp"
#include "diag/diag.hpp"
#include "displays/displays.hpp"
#include "frame/framing.hpp"
#include "hotkeys/chord.hpp"
#include "hotkeys/hotkeys.hpp"
#include "mics/mics.hpp"
#include "overlay/geometry.hpp"
#include "persona/capture/capture.hpp"
#include "session/session.hpp"
#include "tray/presence.hpp"

struct ImGuiContext;

namespace virodada::desktop {
class Texture;
}

namespace virodada::app {

namespace viewport {
class Viewports;
}

namespace fs = std::filesystem;
using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// The shell phase: what the views show and enable.
namespace phase {
inline constexpr uint8_t idle = 0;
inline constexpr uint8_t preparing = 1;
inline constexpr uint8_t countdown = 2;
inline constexpr uint8_t recording = 3;
inline constexpr uint8_t paused = 4;
}  // namespace phase

// The take clock the HUD shows.
struct TakeElapsed {
    std::optional<Instant> started_at;
    Duration paused_total{};
    std::optional<Instant> paused_since;

    // Recording time up to `now`, pauses left out, never below zero.
    Duration elapsed(Instant now) const;
};

enum class RootVisible : uint8_t { unknown, hidden, shown };

inline constexpr uint8_t kNoShortcutCapture = 255;

inline constexpr std::string_view kWorkerStopped = "Failed: the recording worker stopped. Restart Virodada.";
inline constexpr std::string_view kFinishing = "Finishing before quitting…";
inline constexpr std::string_view kCancelledBeforeRecording = "Cancelled before recording began: nothing was recorded.";
// The words before why a take records without its microphone: while it
// records, and once it is saved.
inline constexpr std::string_view kWithoutMicNow = "Recording without the microphone: ";
inline constexpr std::string_view kWithoutMicThen = "Recorded without the microphone: ";
inline constexpr std::string_view kWithoutSystemAudioNow = "Recording without the system audio: ";
inline constexpr std::string_view kWithoutSystemAudioThen = "Recorded without the system audio: ";

// The main panel's state.
namespace setup {
struct SavedTake {
    fs::path path;
    std::chrono::system_clock::time_point at;
    // What the take lost that no other line says ("682 frames dropped
    // (encoder behind)"), shown with the saved row; empty when nothing.
    std::string lost;
};
struct State {
    uint8_t tab = 0;  // 0 Record, 1 Recordings
    std::optional<SavedTake> saved_take;
    std::string saved_title;
    std::string saved_summary;
    std::optional<std::string> camera_error;
    // The last start was refused over a chosen camera that is not connected:
    // the panel offers to record without it.
    bool offer_without_camera = false;
};
}  // namespace setup

// The crop being edited on the capture-area guide.
namespace crop_guide {
struct Editor {
    std::string display;
    frame::Framing framing;
    bool locked = false;
    bool unsaved = false;
    std::optional<frame::Crop> last_sent;
    std::optional<Instant> last_sent_at;
    // The capture area chosen before a new choice opened the guide: its
    // Cancel puts it back.
    std::optional<frame::Framing> before;
    // Without compositing, the guide's window is cut to what it drew: the
    // parts of its last frame, in window points.
    std::vector<overlay::RectF> drawn;
};
enum class AreaLock : uint8_t { not_applicable, editing, locked };
}  // namespace crop_guide

class Platform;

// The camera-only preview of a running take.
struct CameraMonitor {
    std::shared_ptr<session::PreviewFrames> frames;
    // The picture on screen; it belongs to the interface thread.
    std::shared_ptr<desktop::Texture> texture;
    bool repaint_set = false;  // the frames were given the window's repaint

    // Takes the take's newest picture without waiting (a busy slot keeps
    // the one shown) and draws it, scaled to fit and centred, over a black
    // rounded area `width` by `height` points. The
    // first call lets each new picture ask the window to repaint.
    void show(float width, float height, Platform& platform);
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() = 0;
    // The calendar clock, for times kept as calendar times.
    virtual std::chrono::system_clock::time_point wall() { return std::chrono::system_clock::now(); }
};
std::shared_ptr<Clock> steady_clock();

// The notice of a file or folder ("video", "folder") the desktop's opener
// could not open, wherever the user asked for it.
std::string cannot_open_notice(std::string_view what, const Error& error);

// What a file or folder dialog answered: the path picked, none when the user
// cancelled, or why it could not be shown.
using DialogAnswer = Result<std::optional<fs::path>>;

// The tray item as the frame sees it.
class TrayItem {
public:
    virtual ~TrayItem() = default;
    // Once per frame: icon and tooltip, "Open last recording", clicks, menu.
    // Fails when an entry the user chose failed.
    virtual Result<void> update() = 0;
};

// The desktop under the frame: the root window, the tray, the capture
// indicator, the pointer and the folder dialog. Main thread only.
class Platform {
public:
    virtual ~Platform() = default;

    // The root window "Virodada".
    virtual void show_root() = 0;
    virtual void hide_root() = 0;
    // Not minimised, visible, focused and in front.
    virtual void raise_root() = 0;
    virtual bool root_focused() = 0;
    // The close button was used since the last refusal.
    virtual bool close_requested() = 0;
    virtual void refuse_close() = 0;
    // Ends the window loop after this frame.
    virtual void close_root() = 0;
    virtual void set_root_size(placement::Size size) = 0;
    // The desktop's id of the root window; none where it has none.
    virtual std::optional<uint32_t> root_window_id() { return std::nullopt; }
    virtual std::optional<placement::Rect> root_outer_rect() = 0;
    virtual void move_root(placement::Point outer_top_left) = 0;
    virtual void request_repaint_after(std::chrono::milliseconds delay) = 0;
    // A call that asks for a repaint from any thread, such as a camera's
    // when it has a new picture; an empty one when there is no window.
    virtual std::function<void()> repaint_from_any_thread() { return {}; }
    // The toolkit's zoom factor.
    virtual float zoom() = 0;

    // The tray item, created when missing and creatable; none without a host.
    virtual TrayItem* ensure_tray(const std::shared_ptr<session::Flags>& flags, const tray::Presence& presence) = 0;
    virtual void remove_tray() = 0;
    // Whether the desktop shows tray icons (a StatusNotifier host runs).
    virtual bool tray_shown() { return true; }

    virtual void show_capture_indicator(std::optional<overlay::RectF> area, bool paused) = 0;
    virtual std::optional<placement::Point> pointer() = 0;
    // The choose-folder dialog: opened once, over the X11 window `parent`
    // when given, then polled each frame until it answers with the folder
    // picked, none when cancelled, or why no dialog could be shown (kind
    // `platform::kNoChooser` when the desktop has none).
    virtual void open_folder_dialog(const std::string& title, const std::optional<fs::path>& start,
                                    std::optional<uint32_t> parent) = 0;
    virtual std::optional<DialogAnswer> poll_folder_dialog() = 0;
    // The open-file dialog for one kind of file (`filter`, by extension),
    // used the same way; without one every request answers "cancelled".
    virtual void open_file_dialog(const std::string& title, const std::string& filter,
                                  const std::vector<std::string>& extensions) {
        (void)title, (void)filter, (void)extensions;
    }
    virtual std::optional<DialogAnswer> poll_file_dialog() { return DialogAnswer(std::optional<fs::path>{}); }
    // A show request left by a second start.
    virtual bool take_show_request() = 0;
    // The application in front when it is another one, and bringing one back.
    virtual std::optional<std::string> front_other_app() = 0;
    virtual void activate_app(const std::string& app_id) = 0;
    // The desktop's opener for a file or folder, and for an http(s) link;
    // neither waits for what it starts.
    // Opening a file or folder fails when the opener cannot be started.
    virtual Result<void> open_path(const fs::path& path);
    virtual void open_url(const std::string& link);
};

// Everything the object is assembled from. The creator fills it with the
// real parts; tests give fakes.
struct Parts {
    config::Config config;
    fs::path config_path;
    session::Handle session;
    std::shared_ptr<Platform> platform;
    std::shared_ptr<Clock> clock = steady_clock();
    tray::Presence presence;
    std::vector<displays::Display> local_displays;
    std::vector<cameras::Camera> cameras;
    std::vector<mics::Microphone> microphones;
    std::optional<hotkeys::Hotkeys> hotkeys;
    // A notice shown in the panel from the start (such as an unreadable
    // settings file that was set aside).
    std::string notice;
};

class VirodadaApp {
public:
    explicit VirodadaApp(Parts parts);
    ~VirodadaApp();
    VirodadaApp(const VirodadaApp&) = delete;
    VirodadaApp& operator=(const VirodadaApp&) = delete;

    // ---- frame (one call per frame of the root window)
    void update(ImGuiContext& ctx);
    // Once, when the window loop has ended.
    void on_exit();

    // ---- quitting
    void request_quit();
    // A terminate request from the system (SIGTERM, SIGHUP, logout): the
    // first begins quitting; more while quitting change nothing.
    void terminate_requested();
    // The X server is gone and the program ends when this returns: it quits
    // as a quit request does, the main queue turning while it waits for what
    // the quit gate waits for (a running take saved, the clean-up registry
    // drained, title work and a persona render ended), for at most a bound,
    // then it ends as the window loop's end does (the settings are written).
    // Never throws: Xlib calls it.
    void display_lost() noexcept;

    // ---- tray and panel
    void ensure_tray();
    void show_panel();
    void hide_panel();

    // ---- worker events
    void pump(float zoom);

    // ---- take start and shortcuts
    void start();
    void handle_hotkey(hotkeys::Action action);
    // Registers the shortcuts again (when the desktop's facility is there),
    // prints what could not be registered and says in the panel which ones
    // another program holds.
    void register_shortcuts();
    // The panel's notice after a registration made elsewhere (at start).
    void note_held_shortcuts();
    void drop_preview_feed();

    // ---- display and camera choice
    void rebuild_displays(std::optional<std::string> preferred);
    void remember_committed_display(size_t index);
    std::optional<cameras::Camera> selected_camera() const;
    std::string camera_label() const;
    // The name of the bubble's chosen camera when it is not connected and no
    // other camera can stand in; none otherwise.
    std::optional<std::string> gone_camera() const;
    // A new camera list, whose names are kept for cameras that go away.
    void set_cameras(std::vector<cameras::Camera> list);
    // The Quality page's zoom row of the selected camera, while the
    // pan/tilt/zoom control knows its zoom range.
    void show_zoom();
    // The frame's camera aiming: the tracking webcam's own tracking, the
    // pan/tilt/zoom step and the feed's aiming mode.
    void aim_camera(Instant now);
    void cycle_display(int step);
    void select_idle_display(size_t index);
    void notice_unavailable_machine();

    // ---- recordings
    void remember_last_file(const fs::path& path);
    // Makes `path` the selected recording of the panel, the library and the
    // transcript views, and stores it as the last file.
    void select_library_recording(const fs::path& path);
    void probe_transcriber();
    // Points the views at a recording's new path after automatic naming
    // renamed it or rolled a rename back: the transcript views, the followed
    // job, the selection and the saved-take row, matched by recording key.
    void renamed_by_naming(const fs::path& from, const fs::path& to);
    // One event of the title worker, handled by the pump; `idle`: no take,
    // no library rename and not quitting.
    void handle_title_event(const naming::Event& e, bool idle);

    // ---- transcripts of the shown recording (transcript_ui/)
    // "Transcript · …", empty when the recording has no job.
    std::string transcript_line() const;
    // A file of its complete job by suffix (".txt", ".vtt", ".transcript.jsonl").
    std::optional<fs::path> transcript_file(std::string_view suffix) const;
    // Retry (true) or Cancel (false) of its job.
    void send_transcript_action(bool retry);

    // ---- views (each draws one window for one frame)
    void show_setup(ImGuiContext& ctx);
    void show_hud(ImGuiContext& ctx);
    // The HUD's window, opened hidden during the countdown: the capture,
    // which leaves our windows out, then holds it from the take's first
    // picture on.
    void open_hud_hidden();
    void show_crop_guide(ImGuiContext& ctx);
    void show_settings(ImGuiContext& ctx);
    void close_settings();
    // The camera bubble of a take being prepared or recorded, placed first
    // when it has no place yet (frame/bubble.cpp).
    void show_camera_bubble(ImGuiContext& ctx);

    // ---- views that a subsystem draws into the shared windows
    // Each pair lives in the subsystem's own folder under src/app/ (named on
    // the right). A has_ that answers false makes the host view leave its
    // place out: a settings page none of whose parts is present is not listed.
    static bool has_library();            // library/: the Recordings tab's list
    void show_library();
    static bool has_transcript_views();   // transcript_ui/
    void transcript_actions();            //   the Recordings tab's transcript card
    void transcript_guidance();           //   the Transcript page's setup and status
    static bool has_title_setup();        // naming_ui/: the Transcript page's second card
    bool title_setup_panel();             //   true when the naming settings changed
    static bool has_persona_views();      // persona_ui/
    void show_persona();                  //   the Recordings tab's persona section
    void show_presentation_rows();        //   the Quality page's camera/avatar rows
    void persona_frame();                 //   the frame's persona editor step
    static bool has_stream_page();        // stream_ui/: the Stream page
    void stream_settings();
    static bool has_update_rows();        // updates_ui/: the App page's update rows
    void update_rows();
    static bool has_machines_page();      // machines_ui/page.cpp: the Machines page
    void machine_settings();
    static bool has_ssh_machines();       // machines_ui/ssh.cpp: its ssh section
    void ssh_machines_section();
    // One step of capturing a new chord for the Shortcuts page, over the
    // current window's key presses.
    void capture_shortcut();
    std::optional<displays::Display> capture_area() const;
    crop_guide::AreaLock area_lock() const;
    void edit_crop();
    void lock_area();

    // ---- settings
    // Saves `config` to `config_path`; a failure is printed and dropped.
    void save_config() const;
    config::Config config;
    fs::path config_path;

    // ---- workers and managers
    session::Handle session;
    services::TranscriptWorker transcript;
    services::Naming naming;
    services::TitleSetup title_setup;
    services::SpeechSetup speech_setup;
    services::ProbeHandle transcriber_probe;
    services::Updates updates;
    services::PairingPanel pairing;
    services::Discovery discovery;
    services::HostPanelState host_panel;
    std::optional<services::MachineNotice> machine_notice;
    services::StreamUi stream_page;
    services::CleanupTasks cleanup;
    bool quit_commands_sent = false;
    bool session_ended = false;

    // ---- sources
    std::vector<displays::Display> local_displays;
    std::vector<displays::Display> displays;
    size_t selected_display = 0;
    std::vector<displays::Display> committed_displays;
    std::vector<cameras::Camera> cameras;
    // Every camera's name seen in this run, by id.
    std::map<std::string, std::string> camera_names;
    std::vector<mics::Microphone> microphones;

    // ---- camera
    std::optional<services::CameraFeed> camera_feed;
    std::optional<std::string> feed_camera_id;
    std::shared_ptr<session::CameraReady> camera_ready;
    // Raised once the panel is off the screen after the countdown of a
    // screen take (Session's screen_clear).
    std::shared_ptr<std::atomic<bool>> screen_clear;
    std::optional<persona::capture::BubbleSlot> bubble_slot;
    std::optional<CameraMonitor> camera_monitor;
    std::string camera_row_note;
    services::Aim aim;
    services::Ptz ptz;
    services::HoldState effects_hold;

    // ---- take
    uint8_t phase = phase::idle;
    uint8_t countdown = 0;
    std::string headline;
    std::string status;
    // Why the take records without the microphone the settings ask for;
    // empty while it records it. The setting stays as the user left it.
    std::string mic_unavailable;
    // The same for the system audio.
    std::string system_audio_unavailable;
    // What became of the last take's live stream, said in the panel after
    // it; whether it went live at some point of the take.
    std::string stream_outcome;
    bool stream_went_live = false;
    TakeElapsed take_elapsed;
    std::optional<diag::Diag> diag;
    std::optional<crop_guide::Editor> crop_editor;
    std::optional<placement::Point> hud_position;
    bool hud_needs_placement = true;
    // The HUD was moved and its position not yet written to the settings
    // file (that waits for the end of the drag).
    bool hud_position_unsaved = false;
    uint8_t exclusion_refreshes = 0;
    std::optional<std::string> previous_app;
    bool previous_app_activated = false;

    // ---- library and transcripts
    services::Library library;
    std::optional<fs::path> last_file;
    std::optional<fs::path> last_file_key;
    std::optional<services::TranscriptView> last_transcript;
    std::vector<services::TranscriptView> transcript_views;
    std::optional<fs::path> transcript_job_path;
    // Shown with the transcript, such as a worker that cannot be reached.
    std::string transcript_notice;
    std::string recordings_status;
    std::string title_status;

    // ---- persona
    std::vector<services::AssetRow> avatar_assets;
    std::optional<services::PersonaEditor> persona_editor;

    // ---- panel, tray and windows
    setup::State setup;
    tray::Presence presence;
    TrayItem* tray = nullptr;  // owned by the platform
    std::optional<hotkeys::Hotkeys> hotkeys;
    uint8_t capturing_shortcut = kNoShortcutCapture;
    bool shortcut_clash = false;
    // The panel's one line about the shortcuts another program holds, as
    // the last registration found them; empty when none is.
    std::string shortcut_notice;
    bool settings_open = false;
    bool show_machines = false;
    std::optional<services::MicTest> mic_test;
    bool panel_visible = true;
    bool panel_raised = false;
    placement::Request placement = placement::Request::at_pointer;
    RootVisible root_visible = RootVisible::unknown;
    bool probe_on_show = false;
    bool choose_folder = false;
    // The Recording page's typed folder, offered where no folder dialog
    // could be shown: why, what is typed, and the refusal of the last try.
    struct FolderEntry {
        bool shown = false;
        bool focus = false;  // the field takes the keyboard on its next frame
        std::string why;
        std::string text;
        std::string refusal;
    };
    FolderEntry folder_entry;
    // Said under Choose while its dialog is open and Choose was pressed again.
    std::string folder_dialog_note;
    bool quitting = false;
    // A notice for the panel that is not a take's status, such as a settings
    // file that could not be read and was set aside.
    std::string notice;

    // ---- frame timers
    Instant machine_refresh_at;
    std::optional<Instant> idle_probe_at;

    // The floating windows of the views (HUD, capture-area guide); null
    // stands for the desktop's own.
    std::shared_ptr<viewport::Viewports> viewports;

    // ---- platform
    Platform& platform() { return *platform_; }
    Clock& clock() { return *clock_; }
    bool menu_bar_mode() const { return config.menu_bar && tray != nullptr; }

private:
    void take_end_steps();
    // The take's interface state back to idle once the take has ended.
    void after_take();
    void session_closed();
    void handle_session_event(session::Evt evt, float zoom);
    void handle_transcript_event(transcript::TranscriptEvt evt);
    void on_saved(const session::evt::Saved& saved);
    void display_changed(const std::string& id, float zoom);
    // Ends the hold-to-see-the-original gesture of the camera preview.
    void end_hold_gesture();
    // Takes the take's diagnostics recorder and camera feed out and hands
    // them to the clean-up registry.
    void hand_over_camera_and_diag();
    // Moves the bubble to the saved place when it fits in the capture area,
    // else to the area's bottom-right corner.
    void place_bubble_at_take_start(float zoom);
    bool quit_gate(ImGuiContext& ctx);
    // What the quit gate waits for has ended.
    bool work_finished() const;
    void quit_without_display();
    void draw_countdown(ImGuiContext& ctx);
    void place_panel();
    void apply_presence();
    void send(session::Cmd cmd);

    std::shared_ptr<Platform> platform_;
    std::shared_ptr<Clock> clock_;
    bool folder_dialog_open_ = false;
};

// Avatar mode: the take shows the avatar in place of the camera picture.
bool avatar_mode(const config::Config& c);

// The saved-take texts: "1:05" or "59s"; "1:05 · mic and speakers · 3 dropped".
std::string duration_text(uint64_t secs);
std::string saved_summary(const session::Stats& stats);
// What the panel says after a streamed take of its stream, by its last
// status and whether it ever went live.
std::string stream_outcome_text(const session::StreamStatus& last, bool went_live);

// The comparison key of a recording path: its canonical form; else the
// canonical folder joined with the file name; else the path as given.
namespace recording_path {
fs::path key(const fs::path& path);
}

}  // namespace virodada::app
