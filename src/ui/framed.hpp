#pragma once
// Pieces the kit's widgets share: a frame drawn behind a group of items and
// a scope that draws text at one size.

#include <functional>
#include <optional>

#include <imgui.h>

#include "ui/fonts.hpp"
#include "ui/palette.hpp"

namespace virodada::ui {

// Fills and outlines a rectangle around what `contents` draws, behind it.
// With `fill_width` the frame spans the space left and the contents see its
// inner width as theirs.
struct FrameBox {
    Color fill;
    std::optional<Color> border;
    float rounding = 0;
    ImVec4 margin;  // left, top, right, bottom
    bool fill_width = false;
};

void framed(const FrameBox& f, const std::function<void()>& contents);

class FontScope {
public:
    explicit FontScope(float size, bool strong = false) { ImGui::PushFont(font(size, strong)); }
    ~FontScope() { ImGui::PopFont(); }
    FontScope(const FontScope&) = delete;
    FontScope& operator=(const FontScope&) = delete;
};

}  // namespace virodada::ui
