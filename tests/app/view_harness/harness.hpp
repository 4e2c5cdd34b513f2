#pragma once
// The application object of the frame's tests (testing/app_fakes.hpp) with
// what its views need besides: the root window as a headless toolkit
// context, and the floating windows each drawn into a context of its own,
// all read back through the widget trace.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/viewport/viewport.hpp"
#include "chrome/chrome.hpp"
#include "testing/app_fakes.hpp"
#include "testing/temp_dir.hpp"
#include "testing/ui_frame.hpp"
#include "ui/trace.hpp"

namespace vd_test::views {

namespace app = virodada::app;
namespace session = virodada::session;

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
        bool close_request = false;  // the window manager's close button
        // The window's size when the user has resized it; the view's own otherwise.
        std::optional<virodada::overlay::Vec2> resized;
        int brought_forward = 0;
        // What the last frame asked of the window.
        std::optional<std::vector<virodada::overlay::RectF>> shape;
        bool takes_keyboard = false;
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
    bool take_close_request(std::string_view title) override { return std::exchange(window(title).close_request, false); }
    void bring_forward(std::string_view title) override { ++window(title).brought_forward; }
    bool composited() override { return compositing; }

    Window& window(std::string_view title);
    // What the window's last frame drew.
    const std::vector<virodada::ui::trace::Entry>& drawn(std::string_view title) { return window(title).trace->entries(); }

    std::map<std::string, Window, std::less<>> windows;
    std::optional<float> monitor;
    bool compositing = true;  // the desktop blends translucent windows
};

// Three displays side by side unless the test gives others.
std::vector<virodada::displays::Display> three_displays();

class Views {
public:
    explicit Views(virodada::config::Config config = vd_test::FakeApp::base_config(),
                   std::vector<virodada::displays::Display> displays = three_displays());
    ~Views();

    // One frame of the root window drawing the main panel, or the HUD, or
    // the capture-area guide.
    void panel_frame();
    void hud_frame();
    void guide_frame();
    // One root frame that draws the settings window.
    void settings_frame();
    // A click on the main panel at an entry's centre (three frames).
    void click_panel(const virodada::ui::trace::Entry& e);
    // A click in the HUD's window at an entry's centre (three root frames).
    void click_hud(const virodada::ui::trace::Entry& e);
    // A click in the settings window at an entry's centre (three root frames).
    void click_settings(const virodada::ui::trace::Entry& e);
    // A click in the capture-area guide at an entry's centre (three root frames).
    void click_guide(const virodada::ui::trace::Entry& e);
    // The guide's entry of its last frame.
    const virodada::ui::trace::Entry* guide_find(std::string_view label);

    // The panel's entries of the last frame.
    const std::vector<virodada::ui::trace::Entry>& panel() const { return trace_->entries(); }
    const virodada::ui::trace::Entry* panel_find(std::string_view label) const { return trace_->find(label); }
    // The HUD's entries of its last frame.
    const std::vector<virodada::ui::trace::Entry>& hud() { return viewports->drawn(virodada::chrome::kRecordingTitle); }
    const virodada::ui::trace::Entry* hud_find(std::string_view label);
    // The settings window's entries of its last frame.
    const std::vector<virodada::ui::trace::Entry>& settings() { return viewports->drawn(virodada::chrome::kSettingsTitle); }
    const virodada::ui::trace::Entry* settings_find(std::string_view label);

    // The commands sent to the session worker since the last call.
    std::vector<session::Cmd> sent() { return fake.worker.drain(); }
    // How many times the settings file was written since the fixture began.
    int saves() const { return saves_; }

    vd_test::FakeApp fake;
    const TempDir& dir = fake.dir;
    std::shared_ptr<vd_test::FakeClock>& clock = fake.clock;
    std::shared_ptr<vd_test::FakePlatform>& platform = fake.platform;
    std::unique_ptr<app::VirodadaApp>& app = fake.app;
    std::shared_ptr<FakeViewports> viewports = std::make_shared<FakeViewports>();
    std::unique_ptr<HeadlessUi> root;

private:
    void count_save();
    std::unique_ptr<virodada::ui::trace::Recording> trace_;
    std::optional<std::pair<unsigned long, long>> last_write_;  // inode, mtime in ns
    int saves_ = 0;
};

}  // namespace vd_test::views
