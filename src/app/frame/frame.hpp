#pragma once
// The creator of the application object and the window loop that drives it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "session/engine.hpp"

namespace virodada::app::frame {

// The settings as the application starts with them, and what it had to do
// to get there.
struct LoadedSettings {
    config::Config config;
    fs::path path;
    std::string notice;  // empty unless the file could not be used
};

// A settings file that cannot be parsed is moved aside to
// "config.toml.bad-<time>" (UTC, YYYYMMDD-HHMMSS; "-1", "-2"… after it when
// that name is taken) and the defaults are written in its place, so later
// saves work and the user's file survives. A file that cannot be read stays
// in place, and saves of the unchanged defaults leave it alone.
LoadedSettings load_settings(const fs::path& path, std::chrono::system_clock::time_point now);

// The creator's steps, each called once and in this order. The program's
// are `real_steps`; tests give their own.
struct Steps {
    std::function<bool()> install_quit_hook;
    std::function<session::Handle()> spawn_session;
    // The transcript worker, given the session's recording flag; none in
    // tests that leave it out.
    std::function<Result<transcript::worker::Handle>(std::shared_ptr<const std::atomic<bool>>)> spawn_transcripts;
    std::function<LoadedSettings()> load_settings;
    std::function<void(const config::Config&)> apply_autostart;
    std::function<std::vector<displays::Display>()> list_displays;
    std::function<std::vector<cameras::Camera>()> list_cameras;
    std::function<std::vector<mics::Microphone>()> list_microphones;
    std::function<std::optional<hotkeys::Hotkeys>(const config::Config&)> open_hotkeys;
};

Steps real_steps(std::function<std::unique_ptr<session::Engine>()> engine);

// Builds the application object on the main thread, with the widget style
// applied to `ctx`. Fails only when the quit hook cannot be installed, before
// any worker has started.
Result<std::unique_ptr<VirodadaApp>> create(ImGuiContext& ctx, Steps& steps, std::shared_ptr<Platform> platform,
                                            std::shared_ptr<Clock> clock = steady_clock());

// Opens the desktop and the root window, builds the object and runs the
// window loop until quitting closes the window.
Result<void> run(std::function<std::unique_ptr<session::Engine>()> engine);

// Called after each frame the root window drew, with the application and
// the root's toolkit context; test builds of the program read the drawn
// widgets through it.
using AfterFrame = std::function<void(VirodadaApp&, ImGuiContext&)>;

// The same with the creator's steps given, and a call after every frame.
Result<void> run(Steps steps, AfterFrame after_frame = {});

// The main thread's turns of run's loop (from its wake-up to the end of its
// frame, glyphs put in place and texture sent included) in which glyphs
// were being built or put in place, for test builds' reports. Main thread
// only.
struct GlyphTurns {
    int turns = 0;
    double worst_ms = 0;
};
const GlyphTurns& glyph_turns();

}  // namespace virodada::app::frame
