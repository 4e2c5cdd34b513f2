// The window application's cost: CPU per frame of the main panel and of the
// recording HUD, each against an empty frame of the same toolkit context
// (the peer). The idle program as a whole is bench/app_idle's. Run by hand:
//   app_frame_bench [--frames N]
// Fails when a frame or its empty peer took no time.

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "app/app.hpp"
#include "bench/common/frame_cost.hpp"
#include "bench/common/smoke.hpp"
#include "app/viewport/viewport.hpp"
#include "ui/fonts.hpp"
#include "ui/style.hpp"

namespace fs = std::filesystem;
namespace app = virodada::app;
namespace session = virodada::session;

namespace {

// A toolkit context with the application's fonts and style, no window.
class Context {
public:
    // Leaves the new context current. The atlas is passed in, so the context uses it without
    // owning it.
    explicit Context(ImVec2 size) {
        virodada::ui::load_fonts(atlas_);
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        // Asking for the pixels makes ImGui build the atlas, a step a renderer backend would
        // normally trigger. The pixels themselves are not used.
        atlas_.GetTexDataAsRGBA32(&pixels, &w, &h);
        ctx_ = ImGui::CreateContext(&atlas_);
        ImGui::SetCurrentContext(ctx_);
        // Without a file name ImGui neither loads nor saves window positions, so earlier runs
        // cannot influence this one.
        ImGui::GetIO().IniFilename = nullptr;
        ImGui::GetIO().DisplaySize = size;
        // No backend measures time here, so every frame claims a thirtieth of a second, whatever
        // it really took.
        ImGui::GetIO().DeltaTime = 1.0f / 30;
        virodada::ui::apply(*ctx_);
    }
    // The context must go first, as it still refers to atlas_; members are destroyed only after
    // this body has run.
    ~Context() { ImGui::DestroyContext(ctx_); }
    ImGuiContext* get() const { return ctx_; }

    // Runs one whole ImGui frame around contents. The previous context is restored at the end, so
    // a frame of one Context can run inside a frame of another, as OneWindow::show() needs.
    // Render() only prepares draw data that nothing here puts on a screen, so that work is not in
    // the figures.
    void frame(const std::function<void()>& contents) {
        ImGuiContext* outer = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(ctx_);
        ImGui::NewFrame();
        contents();
        ImGui::Render();
        ImGui::SetCurrentContext(outer);
    }

private:
    ImFontAtlas atlas_;
    ImGuiContext* ctx_ = nullptr;
};

// Reads the real steady clock, so the application's time moves on between frames, unlike the fixed
// DeltaTime of the toolkit.
class StillClock final : public app::Clock {
public:
    app::Instant now() override { return std::chrono::steady_clock::now(); }
};

// Stands in for the desktop: requests do nothing, and the answers describe a focused window at
// zoom 1 that nobody asks to close, with no tray item, pointer position or dialog answer.
class NoDesktop final : public app::Platform {
public:
    void show_root() override {}
    void hide_root() override {}
    void raise_root() override {}
    bool root_focused() override { return true; }
    bool close_requested() override { return false; }
    void refuse_close() override {}
    void close_root() override {}
    void set_root_size(app::placement::Size) override {}
    std::optional<app::placement::Rect> root_outer_rect() override { return std::nullopt; }
    void move_root(app::placement::Point) override {}
    void request_repaint_after(std::chrono::milliseconds) override {}
    float zoom() override { return 1; }
    app::TrayItem* ensure_tray(const std::shared_ptr<session::Flags>&, const virodada::tray::Presence&) override {
        return nullptr;
    }
    void remove_tray() override {}
    void show_capture_indicator(std::optional<virodada::overlay::RectF>, bool) override {}
    std::optional<app::placement::Point> pointer() override { return std::nullopt; }
    void open_folder_dialog(const std::string&, const std::optional<fs::path>&, std::optional<uint32_t>) override {}
    std::optional<app::DialogAnswer> poll_folder_dialog() override { return std::nullopt; }
    bool take_show_request() override { return false; }
    std::optional<std::string> front_other_app() override { return std::nullopt; }
    void activate_app(const std::string&) override {}
};

// The HUD's window as one more context.
class OneWindow final : public app::viewport::Viewports {
public:
    // Draws the contents as a complete second frame in the HUD's context. When called while
    // another context's frame is being drawn, its cost counts towards that outer frame.
    void show(const app::viewport::Spec& spec, const std::function<void()>& contents) override {
        ImGuiContext* outer = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(hud.get());
        // GetIO() belongs to the current context, hence the switch above. The size must be set
        // before hud.frame(), because NewFrame() takes it up for the frame.
        ImGui::GetIO().DisplaySize = ImVec2(spec.size.x, spec.size.y);
        hud.frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            // One bare window filling the display holds the contents; widgets drawn outside any
            // window would land in ImGui's own fallback window.
            ImGui::Begin("##viewport", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
            contents();
            ImGui::End();
        });
        ImGui::SetCurrentContext(outer);
    }
    void prepare(std::string_view, std::optional<virodada::overlay::Vec2>, virodada::overlay::Vec2) override {}
    void configure(std::string_view, virodada::overlay::Region, float) override {}
    void set_level(std::string_view, app::viewport::Level) override {}
    std::optional<virodada::overlay::Vec2> position(std::string_view) override { return std::nullopt; }
    bool dragging(std::string_view) override { return false; }
    std::optional<float> monitor_height(std::string_view) override { return 1080; }

    // The starting size only; each show() replaces it with the size in its spec.
    Context hud{ImVec2(560, 64)};
};

struct Timing {
    double view_ms = 0, empty_ms = 0;
};

// CPU per frame of `draw` against an empty frame.
Timing time_frames(Context& ctx, int frames, const std::function<void()>& draw) {
    // Both sides go through the same Context, so the fixed cost of NewFrame() and Render() appears
    // in each and the ratio shows what drawing adds.
    auto cost = vd_bench::frame_cost(frames, [&] { ctx.frame(draw); }, [&] { ctx.frame([] {}); });
    return {cost.view_ms, cost.empty_ms};
}

// The goal is only printed: a missed one does not reach the exit code. A view of 1.5 ms against an
// empty frame of 0.05 ms prints 30.0x and "met"; an empty time of zero prints a ratio of 0 instead
// of dividing by it.
void print_timing(const char* what, const Timing& t) {
    fmt::print("{:<12} {:7.3f} ms CPU/frame   empty frame {:7.3f} ms   ratio {:5.1f}x   goal <= 2 ms: {}\n", what,
               t.view_ms, t.empty_ms, t.empty_ms > 0 ? t.view_ms / t.empty_ms : 0.0, t.view_ms <= 2 ? "met" : "missed");
}

void frames(int n, const fs::path& dir, vd_bench::Measured& measured) {
    // The application gets the sending end for commands and the receiving end for events. The
    // opposite ends stay in this function, with no session behind them.
    auto [cmd_tx, cmd_rx] = virodada::Channel<session::Cmd>::make();
    auto [evt_tx, evt_rx] = virodada::Channel<session::Evt>::make();
    app::Parts parts;
    parts.config = virodada::config::Config::defaults();
    // Both paths lie in the temporary folder that main() removes, so the user's own recordings and
    // settings are not used.
    parts.config.out_dir = dir / "Recordings";
    parts.config_path = dir / "config.toml";
    parts.session = session::Handle{std::move(cmd_tx), std::move(evt_rx), std::make_shared<session::Flags>()};
    parts.platform = std::make_shared<NoDesktop>();
    parts.clock = std::make_shared<StillClock>();
    parts.local_displays = {virodada::displays::Display{.id = "63",
                                                        .label = "Display 63 · 1920×1080 · primary",
                                                        .width = 1920,
                                                        .height = 1080,
                                                        .primary = true}};
    // Declared before the application, so it is destroyed after it.
    Context root(ImVec2(380, 560));
    ImGui::SetCurrentContext(root.get());
    app::VirodadaApp a(std::move(parts));
    // Building this leaves the HUD's context current; Context::frame() switches to the root's by
    // itself, so the timings do not depend on it.
    auto windows = std::make_shared<OneWindow>();
    a.viewports = windows;

    Timing panel = time_frames(root, n, [&] { a.show_setup(*root.get()); });
    print_timing("main panel", panel);

    // Puts the application straight into the recording state by setting its fields, with no
    // recording started. The panel must be timed before this, while the phase is still the initial
    // one.
    a.phase = app::phase::recording;
    a.take_elapsed.started_at = std::chrono::steady_clock::now();
    a.status = "Recording Display 63";
    Timing hud = time_frames(root, n, [&] { a.show_hud(*root.get()); });
    print_timing("HUD", hud);
    for (const Timing& t : {panel, hud}) measured(t.view_ms > 0 && t.empty_ms > 0, "a frame that took no time");
    // Drained so the channel does not grow with the bench.
    while (cmd_rx.try_recv().value) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    int n = vd_bench::full_or_smoke(2000, 100);
    // Options are read in pairs of name and value: an unknown pair is skipped, and a last name
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--frames") n = std::atoi(argv[i + 1]);
    }
    // The process id keeps two runs at the same time out of each other's folder.
    auto dir = fs::temp_directory_path() / fmt::format("vd-app-frame-{}", getpid());
    fs::create_directories(dir);
    vd_bench::Measured measured("app_frame_bench");
    frames(n, dir, measured);
    // The application is local to frames() and is gone by now, so its folder can be removed.
    fs::remove_all(dir);
    return measured.code();
}
