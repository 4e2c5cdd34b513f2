/*
 * A known title settles the answer first, so the camera bubble stays recorded although it carries
 * the application's id; otherwise the owner's id alone decides.
 */
#include "chrome/chrome.hpp"

namespace virodada::chrome {

bool is_excluded_window(std::optional<std::string_view> owner_app_id,
                        std::optional<std::string_view> title) {
    if (title) {
        if (*title == kCameraTitle) return false;
        if (*title == kRecordingTitle || *title == kCaptureAreaTitle ||
            *title == kCaptureBoundaryTitle || *title == kSettingsTitle) {
            return true;
        }
    }
    return owner_app_id && *owner_app_id == kAppId;
}

}  // namespace virodada::chrome
