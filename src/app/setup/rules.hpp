#pragma once
// The main panel's rules apart from drawing: the root window's height for
// its content and the record action's state.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace virodada::app::setup {

inline constexpr float kPanelWidth = 380;
inline constexpr float kMinHeight = 360;
inline constexpr float kMaxHeight = 780;
inline constexpr float kMonitorMargin = 80;
inline constexpr std::chrono::seconds kSavedRowFor{10};

// The largest inner height the root window is given on a monitor of this
// height (unknown: none).
float largest_height(std::optional<float> monitor_height);

// The inner height to ask the root window for, or none when it is already
// within a point of it. Unknown measurements are none.
std::optional<float> size_command(float content_height, std::optional<float> inner_height,
                                  std::optional<float> monitor_height);

// The shutter's hover text and caption by shell phase.
std::string_view record_caption(uint8_t phase);

}  // namespace virodada::app::setup
