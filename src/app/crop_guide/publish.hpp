#pragma once
// When a crop edited live during a take is handed to the recording: at most
// every 50 ms while it changes, always once more when the pointer lets go,
// and again once a second has passed when it still differs.

#include <chrono>
#include <optional>

#include "frame/framing.hpp"

namespace virodada::app::crop_guide {

inline constexpr std::chrono::milliseconds kSendEvery{50};
inline constexpr std::chrono::seconds kSettle{1};

bool should_send(const std::optional<frame::Crop>& last_sent,
                 std::optional<std::chrono::steady_clock::time_point> last_sent_at, const frame::Crop& crop,
                 std::chrono::steady_clock::time_point now, bool button_released);

}  // namespace virodada::app::crop_guide
