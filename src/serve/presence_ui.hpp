#pragma once
// The recording indicator on the shared display while `serve` streams:
// four strips along the display's edges, a label in its top-left corner
// and the preview of the host's bubble, each a borderless window above the
// others (the strips and the label let clicks through). It runs on the main
// thread, confirms to the gate that each part is really on screen, and
// writes `presence-hello` and `bubble-rect`.

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "serve/control.hpp"
#include "serve/state.hpp"

namespace virodada::serve::presence_ui {

inline constexpr std::array<uint8_t, 3> kRecordingColour{0, 211, 178};
inline constexpr std::array<uint8_t, 3> kPausedColour{244, 184, 71};
inline constexpr uint8_t kLabelBackgroundAlpha = 165;

struct RectF {
    float x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const RectF&, const RectF&) = default;
};

struct Part {
    std::string_view name;
    RectF rect;
    PartBit bit;
};

// Thickness T of the strips: 3 points, less on a display too small for it.
float strip_thickness(const DisplayBounds& d);
// Top, bottom, left, right; every strip lies inside the display.
std::array<Part, 4> strips(const DisplayBounds& d);
std::string label_text(const std::optional<std::string>& host);
RectF label_rect(const DisplayBounds& d, std::string_view text);

// What the indicator shares with the rest of the session.
struct Shared {
    std::shared_ptr<std::atomic<bool>> window_started = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> stream_done = std::make_shared<std::atomic<bool>>(false);
    GateRef gate;
    std::shared_ptr<ReceiverSlot<PresenceSignal>> presence = std::make_shared<ReceiverSlot<PresenceSignal>>();
    std::shared_ptr<ReceiverSlot<control::ControlSignal>> control =
        std::make_shared<ReceiverSlot<control::ControlSignal>>();
};

// Opens the display and runs the indicator until the stream has ended;
// fails when no window can be shown (or a receiver is missing).
Result<void> run_window_loop(const Shared& shared);

}  // namespace virodada::serve::presence_ui
