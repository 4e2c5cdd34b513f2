/*
 * Runs the application's views without a desktop and lets a test read back what they drew. A frame
 * method draws one view in the root ImGui context; a floating view reaches FakeViewports::show,
 * which draws it in a second context kept under its title, with its own trace. Clicks are played
 * as pointer moves and button changes with a frame drawn after each. ImGui's current context is
 * global, so code that works in a window's context puts the former one back. The frame methods
 * also check whether the settings file has changed.
 */
#include "app/view_harness/harness.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace vd_test::views {

namespace ui = virodada::ui;
using virodada::overlay::Vec2;

void FakeViewports::show(const app::viewport::Spec& spec, const std::function<void()>& contents) {
    auto& w = window(spec.title);
    w.size = spec.size;
    w.shape = spec.shape;
    w.takes_keyboard = spec.takes_keyboard;
    // This runs in the middle of a root frame, so the root context has to be current again
    // afterwards or the rest of that frame would go to the window.
    ImGuiContext* outer = ImGui::GetCurrentContext();
    // The window is as large as the view asks.
    ImGui::SetCurrentContext(w.ui->context());
    // A test's resize wins over the view's wish: with spec.size 300×200 and resized 500×200 the
    // contents get 500×200, while w.size still records 300×200.
    const Vec2 size = w.resized.value_or(spec.size);
    ImGui::GetIO().DisplaySize = ImVec2(size.x, size.y);
    w.ui->frame(contents);
    ++w.frames;
    ImGui::SetCurrentContext(outer);
}

void FakeViewports::prepare(std::string_view title, std::optional<Vec2> top_left, Vec2) {
    auto& w = window(title);
    // Without a position only the window's record is created; placements counts just the calls
    // that gave one.
    if (top_left) {
        w.prepared_at = top_left;
        w.position = top_left;
        ++w.placements;
    }
}

FakeViewports::Window& FakeViewports::window(std::string_view title) {
    auto it = windows.find(title);
    if (it == windows.end()) {
        ImGuiContext* outer = ImGui::GetCurrentContext();
        Window w;
        w.ui = std::make_unique<HeadlessUi>(ImVec2(900, 400));
        w.trace = std::make_unique<ui::trace::Recording>(w.ui->context());
        // Map nodes stay put, so the returned reference survives later insertions, until the
        // windows are cleared.
        it = windows.emplace(std::string(title), std::move(w)).first;
        ImGui::SetCurrentContext(outer);
    }
    return it->second;
}

std::vector<virodada::displays::Display> three_displays() {
    using virodada::displays::Display;
    return {
        Display{.id = "63", .label = "Display 63 · 1920×1080 · primary", .x = 0, .y = 0, .width = 1920, .height = 1080,
                .scale = 1, .primary = true},
        Display{.id = "64", .label = "Display 64 · 1280×1024", .x = 1920, .y = 0, .width = 1280, .height = 1024},
        Display{.id = "65", .label = "Display 65 · 800×600", .x = 3200, .y = 0, .width = 800, .height = 600},
    };
}

Views::Views(virodada::config::Config config, std::vector<virodada::displays::Display> displays)
    : fake(std::move(config), std::move(displays)) {
    root = std::make_unique<HeadlessUi>(ImVec2(380, 560));
    trace_ = std::make_unique<ui::trace::Recording>(root->context());
    app->viewports = viewports;
}

// The app member is a reference into fake, the first member declared, so by default the
// application would be destroyed after the contexts it drew into. It is dropped here first, and
// the root's recording before the root context it was built on.
Views::~Views() {
    app.reset();
    viewports->windows.clear();
    trace_.reset();
    root.reset();
}

void Views::panel_frame() {
    // The panel is the root window's whole content: no window around it.
    ImGui::SetCurrentContext(root->context());
    ImGui::NewFrame();
    app->show_setup(*root->context());
    ImGui::Render();
    count_save();
}

void Views::hud_frame() {
    root->frame([&] { app->show_hud(*root->context()); });
    count_save();
}

void Views::guide_frame() {
    root->frame([&] { app->show_crop_guide(*root->context()); });
    count_save();
}

// ImGui reports a button click on release, after a press seen while the pointer was over it, so
// move, press and release each get a frame. The centre is read before the first frame, which may
// refill the trace that e points into.
void Views::click_panel(const ui::trace::Entry& e) {
    ImGui::SetCurrentContext(root->context());
    root->pointer_at(e.centre());
    panel_frame();
    root->button(true);
    panel_frame();
    root->button(false);
    panel_frame();
}

void Views::settings_frame() {
    root->frame([&] { app->show_settings(*root->context()); });
    count_save();
}

namespace {

// A click in a floating window at `at` (its context's own pointer), over
// three frames drawn by `frame`.
void click_in(FakeViewports::Window& w, ImVec2 at, const std::function<void()>& frame) {
    auto in_window = [&](auto step) {
        ImGuiContext* outer = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(w.ui->context());
        step();
        ImGui::SetCurrentContext(outer);
    };
    in_window([&] { w.ui->pointer_at(at); });
    frame();
    in_window([&] { w.ui->button(true); });
    frame();
    in_window([&] { w.ui->button(false); });
    frame();
}

}  // namespace

void Views::click_settings(const ui::trace::Entry& e) {
    click_in(viewports->window(virodada::chrome::kSettingsTitle), e.centre(), [&] { settings_frame(); });
}

const ui::trace::Entry* Views::settings_find(std::string_view label) {
    return viewports->window(virodada::chrome::kSettingsTitle).trace->find(label);
}

void Views::click_hud(const ui::trace::Entry& e) {
    // The pointer is the HUD context's own.
    click_in(viewports->window(virodada::chrome::kRecordingTitle), e.centre(), [&] { hud_frame(); });
}

void Views::click_guide(const ui::trace::Entry& e) {
    click_in(viewports->window(virodada::chrome::kCaptureAreaTitle), e.centre(), [&] { guide_frame(); });
}

const ui::trace::Entry* Views::guide_find(std::string_view label) {
    return viewports->window(virodada::chrome::kCaptureAreaTitle).trace->find(label);
}

const ui::trace::Entry* Views::hud_find(std::string_view label) {
    return viewports->window(virodada::chrome::kRecordingTitle).trace->find(label);
}

// A missing file leaves the count alone. Two writes between checks count once, and a file seen for
// the first time counts as a save.
void Views::count_save() {
    struct stat st {};
    if (::stat((dir / "config.toml").c_str(), &st) != 0) return;
    // The inode tells a replaced file from the old one even when both carry the same time. The
    // time is joined into nanoseconds: 2 s and 5 ns give 2000000005.
    std::pair<unsigned long, long> now{st.st_ino, st.st_mtim.tv_sec * 1'000'000'000L + st.st_mtim.tv_nsec};
    if (last_write_ != now) {
        ++saves_;
        last_write_ = now;
    }
}


}  // namespace vd_test::views
