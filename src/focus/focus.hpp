#pragma once
// Bringing the main window or another application to the front. On X11 an
// application is known by the WM_CLASS class of its windows (ours is
// chrome::kAppId), and "frontmost" is the window manager's active window.
// Everything runs on the main thread; elsewhere it does nothing.

#include <optional>
#include <string>
#include <string_view>

namespace virodada::focus::linux {

// Shows the main window on the current desktop, out of the iconified state,
// activated and raised.
void raise_setup();
// Activates the first managed window whose class is `app_id`.
void activate_bundle(std::string_view app_id);
// The class of the active window when it is another application's.
std::optional<std::string> front_other_bundle();
// None off the main thread; otherwise whether the main window is shown and active.
std::optional<bool> setup_is_frontmost();

}  // namespace virodada::focus::linux
