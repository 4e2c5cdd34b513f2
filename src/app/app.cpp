/*
 * Assembles the application object from its parts and carries out its small state changes: showing
 * and hiding the panel, keeping the tray item in step with the settings, and remembering the last
 * recording. The constructor restores the saved display, recording and HUD position from the
 * settings. Recordings are matched by a path key, computed both at start and when a new file is
 * remembered. Desktop work goes through the platform object and frame time through the clock, both
 * shared with the creator.
 */
#include "app/app.hpp"

#include <system_error>

#include <fmt/format.h>

#include "paths/recording/recording_paths.hpp"

namespace virodada::app {

namespace {

class SteadyClock final : public Clock {
public:
    Instant now() override { return std::chrono::steady_clock::now(); }
};

// The first primary entry, else 0.
size_t primary_index(const std::vector<displays::Display>& list) {
    // An empty list also gives 0, so the result must be checked against the list's size before it
    // is used as an index.
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].primary) return i;
    }
    return 0;
}

}  // namespace

Result<void> Platform::open_path(const fs::path& path) { return paths::open_path(path); }

std::string cannot_open_notice(std::string_view what, const Error& error) {
    return fmt::format("Cannot open the {}: {}", what, error.to_string(false));
}
void Platform::open_url(const std::string& link) { paths::open_url(link); }

std::shared_ptr<Clock> steady_clock() { return std::make_shared<SteadyClock>(); }

// `paused_total` must hold only finished pauses, as the running one is subtracted separately.
// Started at 0 s, now 100 s, with 20 s of past pauses and a pause since 90 s: 100 - 20 - 10 = 70
// s.
Duration TakeElapsed::elapsed(Instant now) const {
    if (!started_at) return Duration::zero();
    Duration d = now - *started_at - paused_total;
    if (paused_since) d -= now - *paused_since;
    return d < Duration::zero() ? Duration::zero() : d;
}

VirodadaApp::VirodadaApp(Parts parts)
    : config(std::move(parts.config)),
      config_path(std::move(parts.config_path)),
      session(std::move(parts.session)),
      discovery(config, config_path),
      local_displays(std::move(parts.local_displays)),
      microphones(std::move(parts.microphones)),
      presence(std::move(parts.presence)),
      hotkeys(std::move(parts.hotkeys)),
      notice(std::move(parts.notice)),
      platform_(std::move(parts.platform)),
      clock_(std::move(parts.clock)) {
    set_cameras(std::move(parts.cameras));
    displays = discovery.combined_displays(local_displays);
    selected_display = primary_index(displays);
    // The saved id is looked up in the combined list, so it can name a display that is not local.
    // When nothing matches, the primary one stays selected.
    if (config.last_display) {
        for (size_t i = 0; i < displays.size(); ++i) {
            if (displays[i].id == *config.last_display) {
                selected_display = i;
                break;
            }
        }
    }
    if (config.last_file) {
        last_file = config.last_file;
        last_file_key = recording_path::key(*last_file);
        last_transcript = transcript::view::hydrate(*last_file, *last_file_key);
        if (last_transcript) transcript_views.push_back(*last_transcript);
    }
    machine_refresh_at = clock_->now();
    if (config.hud_x && config.hud_y) hud_position = placement::Point{*config.hud_x, *config.hud_y};
    if (config.transcript) probe_transcriber();
    if (config.features.live_avatar) avatar_assets = bubble::avatar::rows::installed_rows(config_path);
}

VirodadaApp::~VirodadaApp() = default;

void VirodadaApp::send(session::Cmd cmd) {
    // A worker that has ended drops the command; the pump notices the end.
    (void)session.commands.send(std::move(cmd));
}

// Changes memory only: `config.last_file` is left alone and nothing is saved here.
void VirodadaApp::remember_last_file(const fs::path& path) {
    library.rescan();
    library.remember(path);
    transcript_job_path.reset();
    last_file_key = recording_path::key(path);
    last_file = path;
}

void VirodadaApp::probe_transcriber() {
    auto on_disk = config::Config::load_at(config_path);
    if (!on_disk) {
        transcriber_probe.configuration_error(fmt::format("Cannot read transcriber setting: {:#}", on_disk.error()));
        return;
    }
    // The switch comes from the settings in memory, but the path from the file on disk.
    transcriber_probe.request(config.transcript, on_disk->transcriber_path);
}

void VirodadaApp::ensure_tray() {
    if (!config.menu_bar) {
        if (tray) {
            platform_->remove_tray();
            // The platform owns the item, so the pointer must not outlive its removal.
            tray = nullptr;
        }
        return;
    }
    tray = platform_->ensure_tray(session.flags, presence);
}

void VirodadaApp::show_panel() {
    setup.tab = 0;
    panel_raised = false;
    panel_visible = true;
    probe_on_show = true;
    placement = placement::Request::under_icon;
}

void VirodadaApp::hide_panel() {
    mic_test.reset();
    stream_page.close();
    pairing.close_pairing();
    pairing.reset_form();
    pairing.tick();
    settings_open = false;
    capturing_shortcut = kNoShortcutCapture;
    shortcut_clash = false;
    if (camera_feed) camera_feed->show_original = false;
    effects_hold = {};
    // Outside idle the feed stays open; only its view of the original is switched off above.
    if (phase == phase::idle) {
        camera_feed.reset();
        feed_camera_id.reset();
    }
    panel_visible = false;
    if (!config.saw_setup) {
        config.saw_setup = true;
        save_config();
    }
}

namespace recording_path {

fs::path key(const fs::path& path) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (!ec) return canonical;
    // A deleted file keeps its key while its folder exists: with /v linked to /data, /v/a.mp4
    // gives /data/a.mp4 either way. A bare file name has no parent and falls through unchanged.
    if (path.has_parent_path() && path.has_filename()) {
        auto parent = fs::canonical(path.parent_path(), ec);
        if (!ec) return parent / path.filename();
    }
    return path;
}

}  // namespace recording_path

}  // namespace virodada::app
