/*
 * Builds and ends Dear ImGui frames with nothing on screen. Each frame opens one bare window over
 * the whole display and runs the caller's drawing code in it; clicks and drags are series of such
 * frames with the mouse fields of the io changed in between. Those fields are written to whichever
 * context is current, so with several contexts alive this one must be made current before the
 * pointer is set by hand.
 */
#include "testing/ui_frame.hpp"

#include "ui/fonts.hpp"
#include "ui/style.hpp"

namespace vd_test {

namespace ui = virodada::ui;

HeadlessUi::HeadlessUi(ImVec2 display) {
    ui::load_fonts(atlas_);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // NewFrame() needs a built font atlas, and this call builds it where a renderer would
    // otherwise ask for the pixels.
    atlas_.GetTexDataAsRGBA32(&pixels, &w, &h);
    previous_ = ImGui::GetCurrentContext();
    ctx_ = ImGui::CreateContext(&atlas_);
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = display;
    io.DeltaTime = 1.0f / 60;
    ui::apply(*ctx_);
}

HeadlessUi::~HeadlessUi() {
    ui::forget_glyphs(atlas_);
    ImGui::DestroyContext(ctx_);
    ImGui::SetCurrentContext(previous_ == ctx_ ? nullptr : previous_);
}

void HeadlessUi::frame(const std::function<void()>& contents) {
    ImGui::SetCurrentContext(ctx_);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("test", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    // Begin() has already taken the zero padding, so popping it here gives `contents` the normal
    // style.
    ImGui::PopStyleVar();
    contents();
    ImGui::End();
    ImGui::Render();
}

void HeadlessUi::pointer_at(ImVec2 p) { ImGui::GetIO().MousePos = p; }

void HeadlessUi::button(bool down) { ImGui::GetIO().MouseDown[0] = down; }

void HeadlessUi::click(ImVec2 p, const std::function<void()>& contents) {
    ImGui::SetCurrentContext(ctx_);
    pointer_at(p);
    frame(contents);
    button(true);
    frame(contents);
    button(false);
    frame(contents);
}

void HeadlessUi::drag(ImVec2 from, ImVec2 to, const std::function<void()>& contents, int steps) {
    ImGui::SetCurrentContext(ctx_);
    pointer_at(from);
    frame(contents);
    button(true);
    frame(contents);
    for (int i = 1; i <= steps; ++i) {
        // With 4 steps t runs 0.25, 0.5, 0.75, 1, so the pointer has reached `to` before the
        // release.
        float t = static_cast<float>(i) / steps;
        pointer_at(ImVec2(from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t));
        frame(contents);
    }
    button(false);
    frame(contents);
}

}  // namespace vd_test
