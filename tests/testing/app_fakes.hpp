#pragma once
// A window application object for tests: a clock that moves only when told,
// a platform that records what the frame asked of the desktop, and a
// session worker played by the test through the real command and event
// channels. The settings file lives in a temporary folder.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "testing/temp_dir.hpp"

namespace vd_test {

class FakeClock final : public virodada::app::Clock {
public:
    virodada::app::Instant now() override { return now_; }
    std::chrono::system_clock::time_point wall() override { return wall_; }
    void advance(std::chrono::steady_clock::duration d) {
        now_ += d;
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }

private:
    virodada::app::Instant now_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
    std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::time_point{} + std::chrono::hours(480000);
};

class FakeTray final : public virodada::app::TrayItem {
public:
    virodada::Result<void> update() override {
        ++updates;
        if (auto failed = std::exchange(fails, std::nullopt)) return std::unexpected(virodada::Error(*failed));
        return {};
    }
    int updates = 0;
    // The next update fails with this, as a chosen entry that failed.
    std::optional<std::string> fails;
};

class FakePlatform final : public virodada::app::Platform {
public:

    void show_root() override { note("show_root"); shown = true; }
    void hide_root() override { note("hide_root"); shown = false; }
    void raise_root() override { note("raise_root"); }
    bool root_focused() override { return focused; }
    bool close_requested() override { return close_request; }
    void refuse_close() override { note("refuse_close"); close_request = false; }
    void close_root() override { note("close_root"); closed = true; }
    void set_root_size(virodada::app::placement::Size s) override { root_sizes.push_back(s); }
    std::optional<virodada::app::placement::Rect> root_outer_rect() override { return std::nullopt; }
    void move_root(virodada::app::placement::Point p) override { moved_to = p; }
    void request_repaint_after(std::chrono::milliseconds d) override { repaint_after = d; }
    // Counts the requests, from whichever thread makes them.
    std::function<void()> repaint_from_any_thread() override {
        return [asked = repaints_asked] { asked->fetch_add(1); };
    }
    float zoom() override { return 1.f; }
    virodada::app::TrayItem* ensure_tray(const std::shared_ptr<virodada::session::Flags>&,
                                         const virodada::tray::Presence&) override {
        return has_tray && tray_host ? &tray : nullptr;
    }
    void remove_tray() override { note("remove_tray"); }
    bool tray_shown() override { return tray_host; }
    void show_capture_indicator(std::optional<virodada::overlay::RectF>, bool) override {}
    std::optional<virodada::app::placement::Point> pointer() override { return std::nullopt; }
    void open_folder_dialog(const std::string&, const std::optional<std::filesystem::path>&,
                            std::optional<uint32_t>) override {
        note("open_folder_dialog");
    }
    std::optional<virodada::app::DialogAnswer> poll_folder_dialog() override { return folder_answer; }
    bool take_show_request() override { return std::exchange(show_request, false); }
    std::optional<std::string> front_other_app() override { return front_app; }
    void activate_app(const std::string& id) override { note("activate " + id); }
    virodada::Result<void> open_path(const std::filesystem::path& p) override {
        opened.push_back(p.native());
        if (open_fails) return std::unexpected(virodada::Error(*open_fails));
        return {};
    }
    void open_url(const std::string& link) override { opened.push_back(link); }

    void note(const std::string& call) { calls.push_back(call); }
    int count(const std::string& call) const {
        int n = 0;
        for (const auto& c : calls) n += c == call;
        return n;
    }

    std::vector<std::string> calls;
    // What opening a file or folder fails with; none: it opens.
    std::optional<std::string> open_fails;
    bool shown = false;
    bool focused = false;
    bool close_request = false;
    bool closed = false;
    bool has_tray = false;
    bool tray_host = true;  // a StatusNotifier host runs
    bool show_request = false;
    std::optional<std::string> front_app;
    FakeTray tray;
    std::optional<virodada::app::placement::Point> moved_to;
    std::vector<virodada::app::placement::Size> root_sizes;
    std::optional<std::chrono::milliseconds> repaint_after;
    std::shared_ptr<std::atomic<int>> repaints_asked = std::make_shared<std::atomic<int>>(0);
    std::optional<virodada::app::DialogAnswer> folder_answer;
    // What the opener was asked to show, paths and links alike, oldest first.
    std::vector<std::string> opened;
};

// The session worker's other ends, held by the test.
struct FakeWorker {
    virodada::session::CmdReceiver commands;
    virodada::session::EvtSender events;

    // Every command sent so far, oldest first.
    std::vector<virodada::session::Cmd> drain() {
        std::vector<virodada::session::Cmd> out;
        for (;;) {
            auto got = commands.try_recv();
            if (got.status != virodada::RecvStatus::Got) return out;
            out.push_back(std::move(*got.value));
        }
    }
    void send(virodada::session::Evt e) { events.send(std::move(e)); }
    // The worker ends: its event channel closes.
    void end() { events = {}; }
};

template <class T>
int count_of(const std::vector<virodada::session::Cmd>& cmds) {
    int n = 0;
    for (const auto& c : cmds) n += std::holds_alternative<T>(c);
    return n;
}

inline virodada::displays::Display display(std::string id, float x, bool primary) {
    virodada::displays::Display d;
    d.id = std::move(id);
    d.label = "Display " + d.id;
    d.x = x;
    d.width = 1280;
    d.height = 800;
    d.primary = primary;
    return d;
}

// One application object over fakes, with its settings file in a temporary
// folder; `config` is the settings it starts with.
struct FakeApp {
    explicit FakeApp(virodada::config::Config config = base_config(),
                     std::vector<virodada::displays::Display> local = {display("1", 0, true),
                                                                        display("2", 1280, false)}) {
        auto [cmd_tx, cmd_rx] = virodada::Channel<virodada::session::Cmd>::make();
        auto [evt_tx, evt_rx] = virodada::Channel<virodada::session::Evt>::make();
        worker.commands = std::move(cmd_rx);
        worker.events = std::move(evt_tx);
        virodada::app::Parts parts;
        config.out_dir = dir.path() / "out";
        parts.config = std::move(config);
        parts.config_path = config_path();
        parts.session = {std::move(cmd_tx), std::move(evt_rx), std::make_shared<virodada::session::Flags>()};
        parts.platform = platform;
        parts.clock = clock;
        parts.local_displays = std::move(local);
        app = std::make_unique<virodada::app::VirodadaApp>(std::move(parts));
    }

    static virodada::config::Config base_config() {
        auto c = virodada::config::Config::defaults();
        c.menu_bar = false;
        c.autostart = false;
        return c;
    }

    std::filesystem::path config_path() const { return dir.path() / "config.toml"; }
    // The settings as saved on disk.
    virodada::config::Config saved() const { return *virodada::config::Config::load_at(config_path()); }

    TempDir dir;
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    FakeWorker worker;
    std::unique_ptr<virodada::app::VirodadaApp> app;
};

}  // namespace vd_test
