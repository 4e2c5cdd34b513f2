#pragma once
// The window material. X11 has no portable blur of what lies behind a
// window (only some compositors offer one, each its own way): the window
// becomes non-opaque with a clear background, once per window, asks KWin
// for its blur, and is drawn opaque where nothing blurs. The window must have been opened with a
// transparent framebuffer (an ARGB visual cannot be chosen afterwards).

#include <string_view>

#include "ui/palette.hpp"

namespace virodada::app::material {

// Main thread only; nothing when no visible window has the title. Where
// the compositor blurs behind windows that ask (KWin), the window asks.
void apply(std::string_view window_title);

// A window's fill as drawn: as given while what lies behind is blurred,
// else opaque, so that text over a busy desktop stays readable. Follows the
// compositor from one `apply` to the next.
ui::Color fill(ui::Color translucent);

}  // namespace virodada::app::material
