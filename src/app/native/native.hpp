#pragma once
// The options of the root window, the one that holds the main panel: a
// fixed-size transparent window that the frame update later fits to the
// panel. On X11 the window manager draws the title bar with its buttons and
// title; it cannot be made transparent or title-less from here, so the
// window keeps the manager's decoration.

#include <string_view>

#include "platform/desktop/desktop.hpp"

namespace virodada::app::native {

inline constexpr desktop::Size kInnerSize{380, 560};
inline constexpr desktop::Size kMinInnerSize{320, 360};
inline constexpr int kIconSize = 256;

desktop::WindowOptions options(std::string_view title, bool start_hidden);

// The application icon, drawn by our own code: the record disc on a rounded
// dark square, `side` pixels square (the desktop entry's icons are drawn by
// it too, at the theme's sizes).
desktop::Icon icon(int side = kIconSize);

}  // namespace virodada::app::native
