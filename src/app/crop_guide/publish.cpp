/*
 * Decides from the last crop sent, its time and the pointer whether the current crop goes out now;
 * it keeps no state itself.
 */
#include "app/crop_guide/publish.hpp"

namespace virodada::app::crop_guide {

bool should_send(const std::optional<frame::Crop>& last_sent,
                 std::optional<std::chrono::steady_clock::time_point> last_sent_at, const frame::Crop& crop,
                 std::chrono::steady_clock::time_point now, bool button_released) {
    const bool differs = !last_sent || *last_sent != crop;
    if (!last_sent_at) return differs;
    const auto since = now - *last_sent_at;
    if (since >= kSettle) return differs;
    // A changed crop 20 ms after the last send waits, unless the button was just released.
    const bool due = since >= kSendEvery || button_released;
    return last_sent ? differs && due : due;
}

}  // namespace virodada::app::crop_guide
