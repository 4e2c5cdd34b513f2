#pragma once
// A Dear ImGui context without a window or renderer, for tests of the
// widget kit and the views: frames are built and ended, input is fed
// through the context's io, and what was drawn is read back from the
// widget trace or the draw lists.

#include <functional>

#include <imgui.h>

namespace vd_test {

class HeadlessUi {
public:
    // A context with the shared style and the DejaVu fonts, one window
    // covering the display without padding.
    explicit HeadlessUi(ImVec2 display = ImVec2(800, 600));
    ~HeadlessUi();
    HeadlessUi(const HeadlessUi&) = delete;
    HeadlessUi& operator=(const HeadlessUi&) = delete;

    ImGuiContext* context() const { return ctx_; }

    // One whole frame whose window content is drawn by `contents`.
    void frame(const std::function<void()>& contents);

    // Pointer state for the next frame.
    void pointer_at(ImVec2 p);
    void button(bool down);

    // A left click at `p`: one frame to move there, one pressed, one released.
    void click(ImVec2 p, const std::function<void()>& contents);
    // A left-button drag from `from` to `to` over `steps` moving frames.
    void drag(ImVec2 from, ImVec2 to, const std::function<void()>& contents, int steps = 4);

private:
    ImFontAtlas atlas_;
    ImGuiContext* ctx_ = nullptr;
    ImGuiContext* previous_ = nullptr;
};

}  // namespace vd_test
