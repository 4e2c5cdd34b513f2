// The window application's cost: CPU per frame of the main panel and of the
// recording HUD, each against an empty frame of the same toolkit context
// (the peer), and the idle CPU of the whole program over a stretch of time
// with its panel hidden into its tray item (the tests' tray host on a private
// session bus; Debian's python3 with its dbus module). Run by hand:
//   app_frame_bench [--frames N] [--idle-seconds S] [--program path/to/virodada]
// The idle part needs a desktop (DISPLAY), dbus-daemon and python3-dbus;
// without them it is skipped.

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "app/app.hpp"
#include "bench/common/frame_cost.hpp"
#include "app/viewport/viewport.hpp"
#include "base/sys/child.hpp"
#include "ui/fonts.hpp"
#include "ui/style.hpp"

namespace fs = std::filesystem;
namespace app = virodada::app;
namespace session = virodada::session;
namespace sys = virodada::sys;

namespace {

// A toolkit context with the application's fonts and style, no window.
class Context {
public:
    explicit Context(ImVec2 size) {
        virodada::ui::load_fonts(atlas_);
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        atlas_.GetTexDataAsRGBA32(&pixels, &w, &h);
        ctx_ = ImGui::CreateContext(&atlas_);
        ImGui::SetCurrentContext(ctx_);
        ImGui::GetIO().IniFilename = nullptr;
        ImGui::GetIO().DisplaySize = size;
        ImGui::GetIO().DeltaTime = 1.0f / 30;
        virodada::ui::apply(*ctx_);
    }
    ~Context() { ImGui::DestroyContext(ctx_); }
    ImGuiContext* get() const { return ctx_; }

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

class StillClock final : public app::Clock {
public:
    app::Instant now() override { return std::chrono::steady_clock::now(); }
};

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
    void open_folder_dialog(const std::string&, const std::optional<fs::path>&) override {}
    std::optional<std::optional<fs::path>> poll_folder_dialog() override { return std::nullopt; }
    bool take_show_request() override { return false; }
    std::optional<std::string> front_other_app() override { return std::nullopt; }
    void activate_app(const std::string&) override {}
};

// The HUD's window as one more context.
class OneWindow final : public app::viewport::Viewports {
public:
    void show(const app::viewport::Spec& spec, const std::function<void()>& contents) override {
        ImGuiContext* outer = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(hud.get());
        ImGui::GetIO().DisplaySize = ImVec2(spec.size.x, spec.size.y);
        hud.frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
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

    Context hud{ImVec2(560, 64)};
};

struct Timing {
    double view_ms = 0, empty_ms = 0;
};

// CPU per frame of `draw` against an empty frame.
Timing time_frames(Context& ctx, int frames, const std::function<void()>& draw) {
    auto cost = vd_bench::frame_cost(frames, [&] { ctx.frame(draw); }, [&] { ctx.frame([] {}); });
    return {cost.view_ms, cost.empty_ms};
}

void print_timing(const char* what, const Timing& t) {
    fmt::print("{:<12} {:7.3f} ms CPU/frame   empty frame {:7.3f} ms   ratio {:5.1f}x   goal <= 2 ms: {}\n", what,
               t.view_ms, t.empty_ms, t.empty_ms > 0 ? t.view_ms / t.empty_ms : 0.0, t.view_ms <= 2 ? "met" : "missed");
}

void frames(int n, const fs::path& dir) {
    auto [cmd_tx, cmd_rx] = virodada::Channel<session::Cmd>::make();
    auto [evt_tx, evt_rx] = virodada::Channel<session::Evt>::make();
    app::Parts parts;
    parts.config = virodada::config::Config::defaults();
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
    Context root(ImVec2(380, 560));
    ImGui::SetCurrentContext(root.get());
    app::VirodadaApp a(std::move(parts));
    auto windows = std::make_shared<OneWindow>();
    a.viewports = windows;

    print_timing("main panel", time_frames(root, n, [&] { a.show_setup(*root.get()); }));

    a.phase = app::phase::recording;
    a.take_elapsed.started_at = std::chrono::steady_clock::now();
    a.status = "Recording Display 63";
    Timing hud = time_frames(root, n, [&] { a.show_hud(*root.get()); });
    print_timing("HUD", hud);
    // Drained so the channel does not grow with the bench.
    while (cmd_rx.try_recv().value) {
    }
}

// user + system ticks of a process.
std::optional<double> process_cpu_seconds(pid_t pid) {
    std::ifstream f(fmt::format("/proc/{}/stat", pid));
    std::string s((std::istreambuf_iterator<char>(f)), {});
    auto close = s.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream in(s.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (in >> field) fields.push_back(field);
    if (fields.size() < 13) return std::nullopt;
    double ticks = std::stod(fields[11]) + std::stod(fields[12]);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

std::string slurp(const fs::path& p) {
    std::ifstream f(p);
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

// Polls `done` until it holds or `limit` passes.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A private session bus with the tests' tray host on it, so the program's
// tray item exists and its panel can be hidden into it (a bare X server has
// no panel of its own).
class TrayDesk {
public:
    explicit TrayDesk(const fs::path& dir) {
        auto bus = sys::Child::start({"dbus-daemon", "--session", "--nofork", "--print-address=1"},
                                     {.in = sys::Stdio::null(), .out = sys::Stdio::file(dir / "bus.address"),
                                      .err = sys::Stdio::null()});
        if (!bus) {
            failure_ = fmt::format("{:#}", bus.error());
            return;
        }
        bus_ = std::move(*bus);
        if (!wait_for([&] { return slurp(dir / "bus.address").ends_with('\n'); }, std::chrono::seconds(20))) {
            failure_ = "dbus-daemon printed no address";
            return;
        }
        address_ = slurp(dir / "bus.address");
        address_.pop_back();
        auto host = sys::Child::start({"/usr/bin/python3", VD_TEST_WATCHER},
                                      {.in = sys::Stdio::null(), .out = sys::Stdio::file(dir / "watcher.out"),
                                       .err = sys::Stdio::file(dir / "watcher.err"),
                                       .env = {{"DBUS_SESSION_BUS_ADDRESS", address_}}});
        if (!host) {
            failure_ = fmt::format("{:#}", host.error());
            return;
        }
        host_ = std::move(*host);
        if (!wait_for([&] { return slurp(dir / "watcher.out") == "ready\n"; }, std::chrono::seconds(20))) {
            failure_ = "the tray host did not start: " + slurp(dir / "watcher.err");
        }
    }
    ~TrayDesk() {
        for (auto* c : {&host_, &bus_}) {
            if (!c->running()) continue;
            (void)c->signal(SIGTERM);
            (void)c->wait_for(std::chrono::seconds(5));
        }
    }

    const std::optional<std::string>& failure() const { return failure_; }
    const std::string& address() const { return address_; }
    // The first item registered with the host, or empty.
    std::string item() const {
        auto r = host_call("Items", {});
        if (!r) return {};
        auto from = r->find("string \"");
        if (from == std::string::npos) return {};
        from += 8;
        return r->substr(from, r->find('"', from) - from);
    }
    // A primary click on the item, as a panel sends it.
    void click(const std::string& item) const { (void)host_call("Activate", {"string:" + item, "int32:0", "int32:0"}); }

private:
    std::optional<std::string> host_call(const std::string& method, const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"dbus-send", "--bus=" + address_, "--print-reply",
                                         "--dest=org.kde.StatusNotifierWatcher", "/TestHost",
                                         "org.virodada.TestHost." + method};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = sys::run_to_completion(argv);
        if (!r || !r->status.success()) return std::nullopt;
        return r->out;
    }

    sys::Child bus_, host_;
    std::string address_;
    std::optional<std::string> failure_;
};

bool panel_shown() {
    auto visible = sys::run_to_completion({"xdotool", "search", "--onlyvisible", "--name", "^Virodada$"});
    return visible && !visible->out.empty();
}

void idle(const std::string& program, int seconds, const fs::path& dir) {
    if (!std::getenv("DISPLAY")) {
        fmt::print("idle app      skipped: no DISPLAY\n");
        return;
    }
    TrayDesk desk(dir);
    if (desk.failure()) {
        fmt::print("idle app      skipped: no tray host to hide the panel into ({})\n", *desk.failure());
        return;
    }
    fs::create_directories(dir / "config");
    std::ofstream(dir / "config" / "config.toml") << fmt::format(
        "out_dir = \"{}\"\nautostart = false\nsaw_setup = true\nmenu_bar = true\n", (dir / "videos").string());
    sys::SpawnOptions o;
    o.in = sys::Stdio::null();
    o.out = sys::Stdio::null();
    o.err = sys::Stdio::file(dir / "app.log");
    o.env = {{"VIRODADA_CONFIG_DIR", (dir / "config").string()},
             {"HOME", dir.string()},
             {"DBUS_SESSION_BUS_ADDRESS", desk.address()}};
    auto child = sys::Child::start({program}, o);
    if (!child) {
        fmt::print("idle app      could not start {}: {:#}\n", program, child.error());
        return;
    }
    auto stop = [&] {
        (void)child->signal(SIGTERM);
        (void)child->wait_for(std::chrono::seconds(10));
    };
    auto alive = [&] {
        auto ended = child->try_wait();
        return ended && !*ended;
    };
    // Up once its tray item is there; then the panel is hidden the way a
    // user does in menu-bar mode: a click on the item while it is up.
    std::string item;
    if (!wait_for([&] { return !alive() || !(item = desk.item()).empty(); }, std::chrono::seconds(30)) || !alive()) {
        fmt::print("idle app      {} never showed its tray item; its log:\n{}\n", program, slurp(dir / "app.log"));
        if (alive()) stop();
        return;
    }
    (void)wait_for(panel_shown, std::chrono::seconds(3));
    if (panel_shown()) desk.click(item);
    bool hidden = wait_for([] { return !panel_shown(); }, std::chrono::seconds(10));
    if (!alive()) {
        fmt::print("idle app      {} ended before it was measured; its log:\n{}\n", program, slurp(dir / "app.log"));
        return;
    }
    auto start = process_cpu_seconds(child->pid());
    auto t0 = std::chrono::steady_clock::now();
    double peer_start = vd_bench::thread_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double peer = vd_bench::thread_cpu_seconds() - peer_start;
    auto end = process_cpu_seconds(child->pid());
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop();
    if (!start || !end) {
        fmt::print("idle app      could not read the program's CPU time\n");
        return;
    }
    double share = (*end - *start) / wall * 100;
    fmt::print("idle app      {:6.3f} % of a core over {:.0f} s, panel {}   (this sleeping bench: {:.3f} %)   goal <= 1 %: {}\n",
               share, wall, hidden ? "hidden" : "still shown", peer / wall * 100, share <= 1 ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
    int n = 2000;
    int idle_seconds = 30;
    std::string program = fs::path(VD_BUILD_DIR) / "src/main/virodada";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--frames") n = std::atoi(argv[i + 1]);
        else if (a == "--idle-seconds") idle_seconds = std::atoi(argv[i + 1]);
        else if (a == "--program") program = argv[i + 1];
    }
    auto dir = fs::temp_directory_path() / fmt::format("vd-app-frame-{}", getpid());
    fs::create_directories(dir);
    frames(n, dir);
    idle(program, idle_seconds, dir);
    fs::remove_all(dir);
    return 0;
}
