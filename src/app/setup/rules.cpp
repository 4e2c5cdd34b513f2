/*
 * Turns measured content and monitor heights into a bounded window height, asked for only when the
 * window differs by more than a point, and maps the phase number to the shutter's caption.
 */
#include "app/setup/rules.hpp"

#include <algorithm>
#include <cmath>

namespace virodada::app::setup {

float largest_height(std::optional<float> monitor_height) {
    // An 800-point monitor gives 720; a 400-point one gives 320, raised to 360; an unknown one
    // gives 780.
    return std::clamp(monitor_height ? *monitor_height - kMonitorMargin : kMaxHeight + 40, kMinHeight, kMaxHeight);
}

std::optional<float> size_command(float content_height, std::optional<float> inner_height,
                                  std::optional<float> monitor_height) {
    const float max = largest_height(monitor_height);
    float desired = std::clamp(std::ceil(content_height + 40), kMinHeight, max);
    if (inner_height && std::fabs(*inner_height - desired) <= 1) return std::nullopt;
    return desired;
}

std::string_view record_caption(uint8_t phase) {
    switch (phase) {
        case 0: return "Start recording";
        case 1:
        case 2: return "Preparing recording";
        default: return "Recording";
    }
}

}  // namespace virodada::app::setup
