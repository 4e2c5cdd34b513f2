#pragma once
// A VirodadaApp built for tests of its views: a fake desktop (root window,
// floating windows each drawn into a headless toolkit context of its own), a
// clock that moves only when told, and the session worker's two channels
// held by the test, which reads the commands the views send. The settings
// file lives in a temporary folder.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/viewport/viewport.hpp"
#include "chrome/chrome.hpp"
#include "testing/temp_dir.hpp"
#include "testing/ui_frame.hpp"
#include "ui/trace.hpp"

namespace vd_test::views {

namespace app = virodada::app;
namespace session = virodada::session;

class FakeClock final : public app::Clock {
public:
    app::Instant now() override { return steady; }
    std::chrono::system_clock::time_point wall() override { return calendar; }
    void advance(std::chrono::nanoseconds d) {
        steady += std::chrono::duration_cast<app::Duration>(d);
        calendar += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }

    app::Instant steady = app::Instant{} + std::chrono::hours(1);
    std::chrono::system_clock::time_point calendar = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
};

class FakePlatform final : public app::Platform {
public:
    void show_root() override { ++shows; }
    void hide_root() override { ++hides; }
    void raise_root() override { ++raises; }
    bool root_focused() override { return true; }
    bool close_requested() override { return false; }
    void refuse_close() override {}
    void close_root() override {}
    void set_root_size(app::placement::Size size) override { sizes.push_back(size); }
    std::optional<app::placement::Rect> root_outer_rect() override { return root_rect; }
    void move_root(app::placement::Point at) override { moves.push_back(at); }
    void request_repaint_after(std::chrono::milliseconds delay) override { repaints.push_back(delay); }
    float zoom() override { return 1; }
    app::TrayItem* ensure_tray(const std::shared_ptr<session::Flags>&, const virodada::tray::Presence&) override {
        return nullptr;
    }
    void remove_tray() override {}
    void show_capture_indicator(std::optional<virodada::overlay::RectF>, bool) override {}
    std::optional<app::placement::Point> pointer() override { return std::nullopt; }
    void open_folder_dialog(const std::string&, const std::optional<std::filesystem::path>&) override {}
    std::optional<std::optional<std::filesystem::path>> poll_folder_dialog() override { return std::nullopt; }
    bool take_show_request() override { return false; }

    int shows = 0, hides = 0, raises = 0;
    std::vector<app::placement::Size> sizes;
    std::vector<app::placement::Point> moves;
    std::vector<std::chrono::milliseconds> repaints;
    std::optional<app::placement::Rect> root_rect;
};

// Each floating window is a headless context; the window manager's part
// (where the window is, whether the pointer drags it) is set by the test.
class FakeViewports final : public app::viewport::Viewports {
public:
    struct Window {
        std::unique_ptr<HeadlessUi> ui;
        std::unique_ptr<virodada::ui::trace::Recording> trace;
        std::optional<virodada::overlay::Vec2> position;
        std::optional<virodada::overlay::Vec2> prepared_at;  // the last placement asked for
        virodada::overlay::Vec2 size;
        virodada::overlay::Region drag = virodada::overlay::Region::empty();
        std::optional<app::viewport::Level> level;
        bool dragging = false;
        int frames = 0;
        int placements = 0;
    };

    void show(const app::viewport::Spec& spec, const std::function<void()>& contents) override;
    void prepare(std::string_view title, std::optional<virodada::overlay::Vec2> top_left,
                 virodada::overlay::Vec2 size) override;
    void configure(std::string_view title, virodada::overlay::Region drag, float) override {
        window(title).drag = drag;
    }
    void set_level(std::string_view title, app::viewport::Level level) override { window(title).level = level; }
    std::optional<virodada::overlay::Vec2> position(std::string_view title) override {
        return window(title).position;
    }
    bool dragging(std::string_view title) override { return window(title).dragging; }
    std::optional<float> monitor_height(std::string_view) override { return monitor; }

    Window& window(std::string_view title);
    // What the window's last frame drew.
    const std::vector<virodada::ui::trace::Entry>& drawn(std::string_view title) { return window(title).trace->entries(); }

    std::map<std::string, Window, std::less<>> windows;
    std::optional<float> monitor;
};

// Three displays side by side unless the test gives others.
std::vector<virodada::displays::Display> three_displays();

class Views {
public:
    explicit Views(virodada::config::Config config = base_config(),
                   std::vector<virodada::displays::Display> displays = three_displays());
    ~Views();

    static virodada::config::Config base_config();

    // One frame of the root window drawing the main panel, or the HUD, or
    // the capture-area guide.
    void panel_frame();
    void hud_frame();
    void guide_frame();
    // A click on the main panel at an entry's centre (three frames).
    void click_panel(const virodada::ui::trace::Entry& e);
    // A click in the HUD's window at an entry's centre (three root frames).
    void click_hud(const virodada::ui::trace::Entry& e);

    // The panel's entries of the last frame.
    const std::vector<virodada::ui::trace::Entry>& panel() const { return trace_->entries(); }
    const virodada::ui::trace::Entry* panel_find(std::string_view label) const { return trace_->find(label); }
    // The HUD's entries of its last frame.
    const std::vector<virodada::ui::trace::Entry>& hud() { return viewports->drawn(virodada::chrome::kRecordingTitle); }
    const virodada::ui::trace::Entry* hud_find(std::string_view label);

    // The commands sent to the session worker since the last call.
    std::vector<session::Cmd> sent();
    // How many times the settings file was written since the fixture began.
    int saves();

    TempDir dir;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    std::shared_ptr<FakeViewports> viewports = std::make_shared<FakeViewports>();
    std::unique_ptr<HeadlessUi> root;
    std::unique_ptr<app::VirodadaApp> app;

private:
    void count_save();
    std::unique_ptr<virodada::ui::trace::Recording> trace_;
    session::CmdReceiver commands_;
    session::EvtSender events_;
    std::optional<std::pair<unsigned long, long>> last_write_;  // inode, mtime in ns
    int saves_ = 0;
};

}  // namespace vd_test::views
