#pragma once
// Which of the application's own windows a screen capture leaves out. Every
// window of ours is left out except the camera bubble, which is recorded as
// the user sees it.

#include <optional>
#include <string_view>

namespace virodada::chrome {

// The application's identity on the desktop: the X11 WM_CLASS class of every
// window it opens, the name of its installed desktop entry and of its icon
// in the icon theme.
inline constexpr std::string_view kAppId = "com.velmora.virodada";

inline constexpr std::string_view kMainTitle = "Virodada";
inline constexpr std::string_view kSettingsTitle = "Virodada \u2014 Advanced settings";
inline constexpr std::string_view kRecordingTitle = "Virodada recording";
inline constexpr std::string_view kCaptureAreaTitle = "Virodada capture area";
inline constexpr std::string_view kCaptureBoundaryTitle = "Virodada capture boundary";
inline constexpr std::string_view kCameraTitle = "Virodada camera";

// `owner_app_id` is the window's application identity (WM_CLASS class on
// X11); `title` its title. The titled windows are left out even when the
// program runs under another identity.
bool is_excluded_window(std::optional<std::string_view> owner_app_id,
                        std::optional<std::string_view> title);

}  // namespace virodada::chrome
