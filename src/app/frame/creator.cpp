// The creator of the application object and the window loop of the program.

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "app/frame/desktop_platform.hpp"
#include "app/frame/frame.hpp"
#include "base/lines.hpp"
#include "config/file.hpp"
#include "app/native/native.hpp"
#include "app/quit/signals.hpp"
#include "autostart/autostart.hpp"
#include "config/file.hpp"
#include "base/fsio/fsio.hpp"
#include "linux_rt/linux_rt.hpp"
#include "paths/paths.hpp"
#include "platform/desktop/desktop.hpp"
#include "ui/fonts.hpp"
#include "ui/style.hpp"

namespace virodada::app::frame {

namespace {
// Work handed to the main thread wakes the loop itself; this is only how
// long the loop sleeps at most when no window asks for a frame.
constexpr auto kMainQueueTurn = std::chrono::milliseconds(500);

// Posted work ends the loop's wait while the host is open.
class WakeOnPost {
public:
    WakeOnPost() { linux_rt::set_main_wake(&desktop::Host::wake); }
    ~WakeOnPost() { linux_rt::set_main_wake(nullptr); }
    WakeOnPost(const WakeOnPost&) = delete;
    WakeOnPost& operator=(const WakeOnPost&) = delete;
};
}  // namespace

namespace {
// Backups of the same second take the next free number after their stamp.
constexpr int kMaxAsideNames = 1000;
}  // namespace

LoadedSettings load_settings(const fs::path& path, std::chrono::system_clock::time_point now) {
    LoadedSettings out{config::Config::defaults(), path, {}};
    auto loaded = config::Config::load_at(path);
    if (loaded) {
        out.config = std::move(*loaded);
        return out;
    }
    // Only content that cannot be parsed is moved aside. A file that could
    // not be read (a folder at the path, no permission, a passing I/O
    // error) may be perfectly good: it stays where it is, and the run keeps
    // from writing its defaults over it.
    auto bytes = config::read_file(path);
    if (!bytes) {
        config::hold_saves(path, out.config);
        out.notice = fmt::format("Your settings file could not be read ({:#}). Virodada uses the default settings "
                                 "and leaves the file as it is until you change a setting.",
                                 bytes.error());
        return out;
    }
    if (*bytes) {
        // The read that failed a moment ago may have been the passing kind.
        if (auto again = config::parse_file(**bytes)) {
            out.config = std::move(*again);
            return out;
        }
    }
    // Saves never overwrite a file they cannot parse, so without this the
    // application would run on defaults and lose every change it makes.
    // UTC, whatever the machine's zone: a time_point alone would be formatted
    // in local time.
    const auto stamp = fmt::format("{:%Y%m%d-%H%M%S}", fmt::gmtime(std::chrono::system_clock::to_time_t(now)));
    fs::path aside;
    Result<void> moved = fail("no free name");
    for (int n = 0; n < kMaxAsideNames; ++n) {
        aside = path;
        aside += ".bad-" + stamp + (n == 0 ? std::string() : fmt::format("-{}", n));
        moved = transcript::fsio::rename_new(path, aside);
        if (moved || !moved.error().is_already_exists()) break;
    }
    if (!moved) {
        config::hold_saves(path, out.config);
        out.notice = fmt::format("Your settings file could not be read ({:#}), and it could not be set aside: {:#}. "
                                 "Virodada runs on the default settings and does not change the file.",
                                 loaded.error(), moved.error());
        return out;
    }
    out.notice = fmt::format("Your settings file could not be read ({:#}). It was kept as {}; Virodada uses the "
                             "default settings.",
                             loaded.error(), aside.filename().string());
    if (auto saved = out.config.save_to_inner(path, true); !saved) {
        linef("virodada: save config: {:#}", saved.error());
    }
    return out;
}

Steps real_steps(std::function<std::unique_ptr<session::Engine>()> engine) {
    Steps s;
    s.install_quit_hook = [] { return shutdown::install_terminate_signals(); };
    s.spawn_session = [engine] {
        session::Environment env;
        env.engine = std::shared_ptr<session::Engine>(engine());
        return session::spawn(std::move(env));
    };
    s.spawn_transcripts = [](std::shared_ptr<const std::atomic<bool>> recording) {
        return transcript::worker::spawn_with(transcript::worker::real_deps(), std::move(recording));
    };
    s.load_settings = [] { return frame::load_settings(paths::config_path(), std::chrono::system_clock::now()); };
    s.apply_autostart = [](const config::Config& c) { autostart::linux::apply(c.autostart); };
    s.list_displays = [] { return displays::list(); };
    s.list_cameras = [] { return cameras::list(); };
    s.list_microphones = [] { return mics::list(); };
    s.open_hotkeys = [](const config::Config& c) -> std::optional<hotkeys::Hotkeys> {
        auto hk = hotkeys::Hotkeys::open();
        if (!hk) return std::nullopt;
        for (const auto& e : hk->apply(c.shortcuts)) linef("virodada: shortcut: {:#}", e);
        return std::move(*hk);
    };
    return s;
}

Result<std::unique_ptr<VirodadaApp>> create(ImGuiContext& ctx, Steps& steps, std::shared_ptr<Platform> platform,
                                            std::shared_ptr<Clock> clock) {
    ui::apply(ctx);
    Parts parts;
    if (!steps.install_quit_hook()) return fail("could not install the terminate handlers");
    parts.session = steps.spawn_session();
    // The transcript worker reads the settings file itself, as it changes; a
    // file the load below sets aside reads as the defaults there too.
    std::optional<transcript::worker::Handle> transcripts;
    if (steps.spawn_transcripts) {
        auto flags = parts.session.flags;
        auto spawned = steps.spawn_transcripts(std::shared_ptr<const std::atomic<bool>>(flags, &flags->recording));
        if (!spawned) return std::unexpected(std::move(spawned.error()));
        transcripts = std::move(*spawned);
    }
    auto settings = steps.load_settings();
    parts.config = std::move(settings.config);
    parts.config_path = std::move(settings.path);
    parts.notice = std::move(settings.notice);
    if (!parts.notice.empty()) linef("virodada: settings: {}", parts.notice);
    steps.apply_autostart(parts.config);
    parts.local_displays = steps.list_displays();
    parts.cameras = steps.list_cameras();
    parts.microphones = steps.list_microphones();
    parts.hotkeys = steps.open_hotkeys(parts.config);
    parts.platform = std::move(platform);
    parts.clock = std::move(clock);
    auto app = std::make_unique<VirodadaApp>(std::move(parts));
    app->note_held_shortcuts();
    // Starts the listener at once when sharing was left on.
    app->pairing = services::PairingPanel::initialized();
    if (transcripts) app->transcript = services::TranscriptWorker(std::move(*transcripts));
    return app;
}

Result<void> run(std::function<std::unique_ptr<session::Engine>()> engine) {
    return run(real_steps(std::move(engine)));
}

namespace {
GlyphTurns g_glyph_turns;
}  // namespace

const GlyphTurns& glyph_turns() { return g_glyph_turns; }

Result<void> run(Steps steps, AfterFrame after_frame) {
    linux_rt::set_main_thread();
    auto host = TRY_CTX(desktop::Host::init(), "open the desktop");
    ui::load_fonts(host->atlas(), ui::kFontFolder, host->content_scale());
    host->fonts_changed();
    ui::set_glyphs_wake(&desktop::Host::wake);
    // The settings window, the HUD, the capture-area guide and the bubble
    // each have a context of their own; all take the panel's style.
    host->set_context_setup([](ImGuiContext& ctx) { ui::apply(ctx); });
    host->set_default_icon(native::icon());
    auto root = TRY_CTX(host->open(native::options("Virodada", true)), "open the main window");
    WakeOnPost wake_on_post;
    auto platform = std::make_shared<DesktopPlatform>(*host, *root);
    std::unique_ptr<VirodadaApp> app;
    {
        auto made = create(*root->context(), steps, platform);
        if (!made) return std::unexpected(made.error());
        app = std::move(*made);
    }
    // Xlib ends the program when the X server goes; the take is saved first.
    desktop::Host::on_display_lost([&app] {
        if (app) app->display_lost();
    });
    root->request_repaint();
    // The texture is sent again where a build put in place changed it.
    auto load_glyphs = [&host] {
        auto change = ui::load_noted_glyphs(host->atlas());
        if (!change) return false;
        if (change->whole)
            host->fonts_changed();
        else
            host->font_rows_changed(change->rows);
        return true;
    };
    g_glyph_turns = {};
    while (!platform->closing()) {
        // Work handed to the main thread (the take's display grant, the
        // capture's calls) runs between frames.
        host->wait(kMainQueueTurn);
        const auto turn_began = std::chrono::steady_clock::now();
        bool glyph_turn = ui::glyphs_pending();
        linux_rt::run_main_queue_for(std::chrono::milliseconds(0));
        // Glyphs built on their worker since are put in place.
        if (ui::glyphs_pending()) load_glyphs();
        bool due = false;
        for (auto* w : host->windows()) due = due || w->due();
        if (!due) continue;
        root->begin_frame();
        app->update(*root->context());
        root->end_frame();
        // Characters a frame drew without a glyph are drawn by the next one.
        glyph_turn = load_glyphs() || ui::glyphs_pending() || glyph_turn;
        if (glyph_turn) {
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - turn_began).count();
            ++g_glyph_turns.turns;
            g_glyph_turns.worst_ms = std::max(g_glyph_turns.worst_ms, ms);
        }
        if (after_frame) after_frame(*app, *root->context());
    }
    app->on_exit();
    desktop::Host::on_display_lost(nullptr);
    app.reset();
    platform->close_windows();
    ui::forget_glyphs(host->atlas());
    ui::drop_glyph_build();
    return {};
}

}  // namespace virodada::app::frame
