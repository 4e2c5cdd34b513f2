#pragma once
// The window material. X11 has no portable blur of what lies behind a
// window (only some compositors offer one, each its own way), so the part
// that exists is done: the window becomes non-opaque with a clear
// background, once per window. The window must have been opened with a
// transparent framebuffer (an ARGB visual cannot be chosen afterwards).

#include <string_view>

namespace virodada::app::material {

// Main thread only; nothing when no visible window has the title.
void apply(std::string_view window_title);

}  // namespace virodada::app::material
