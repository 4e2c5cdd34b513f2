#pragma once
// The recording HUD's arithmetic and texts, apart from any window: its size,
// where it goes, the elapsed-time text, the stream pill and when a dragged
// position is written to the settings file.

#include <chrono>
#include <optional>
#include <string>

#include "app/placement/placement.hpp"
#include "displays/displays.hpp"
#include "session/engine.hpp"
#include "ui/palette.hpp"

namespace virodada::app::hud {

inline constexpr float kWidth = 560;
inline constexpr float kStreamExtra = 113;
inline constexpr float kLockExtra = 57;
inline constexpr float kBaseHeight = 64;
inline constexpr float kStatusLineHeight = 18;
inline constexpr float kTopGap = 18;
inline constexpr float kMinOverlap = 32;

inline constexpr ui::Color kOnGreen = ui::rgb(48, 209, 88);
inline constexpr ui::Color kPauseOrange = ui::rgb(255, 159, 10);
inline constexpr ui::Color kDarkText = ui::rgb(14, 14, 16);
inline constexpr ui::Color kNeutral = ui::Color{255, 255, 255, 28};

using Point = placement::Point;

// Whole minutes (never cut to two digits) and seconds, each at least two
// digits: "125:07".
std::string elapsed_text(std::chrono::nanoseconds elapsed);

float width(bool streaming, bool area_lock_applies);

// The height for `status_lines` lines of `line_gap` spacing that wrap to
// `status_rows` rows in all, a camera preview of `preview` points and a
// machine notice block of `notice`.
float height(int status_lines, int status_rows, float line_gap, float preview, float notice);

// The camera-only preview's height: 16:9 of the inner width, at most 40 %
// of the main window's monitor when that is known.
float preview_height(float hud_width, std::optional<float> monitor_height);

// A display worth placing on: both sides over 1 point.
bool usable(const displays::Display& d);

// Centred on the display, 18 below its top; without one, centred on the
// toolkit's screen rectangle (x, y, width) near its top.
Point default_position(const displays::Display* display, float hud_width, float zoom, float screen_x,
                       float screen_y, float screen_width);

// The remembered position when it is finite and, with a usable display,
// overlaps it by at least 32 × 32 points; otherwise the default.
Point position(std::optional<Point> remembered, const displays::Display* display, Point fallback, float hud_width,
               float zoom);

// The stream's pill and the HUD's status line, by the stream's state.
struct StreamLook {
    std::string pill;
    ui::Color fill;
    ui::Color text;
    std::string tooltip;
    std::string status_line;  // empty when none
};
StreamLook stream_look(const session::StreamStatus& status);

// A HUD dragged by the user is remembered in memory at every frame of the
// drag that moved the window, and written to the settings file once, when
// the drag ends. A move that is no drag (the window manager's) is neither.
enum class PositionStep { none, remember, remember_and_save, save };

// `now` is where the window is; `placed` when this frame placed it (a
// placement is not the user's move); `dragging` while the pointer still
// holds the window. `unsaved` carries a move not yet saved between frames.
PositionStep observe_position(bool& unsaved, std::optional<Point> now, std::optional<Point> remembered, bool placed,
                              bool dragging);

}  // namespace virodada::app::hud
