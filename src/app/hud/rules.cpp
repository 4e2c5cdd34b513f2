/*
 * Computes the HUD's size, place, texts and save timing from plain arguments, with no window calls
 * and no state kept here. The one thing carried between frames is the caller's `unsaved` flag,
 * which observe_position reads and updates. Position takes its fallback as an argument, so the
 * default place has to be worked out before the remembered one is checked.
 */
#include "app/hud/rules.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "stream/status.hpp"
#include "ui/palette.hpp"

namespace virodada::app::hud {

using std::chrono::nanoseconds;

std::string elapsed_text(nanoseconds elapsed) {
    // A negative duration counts as zero and fractions of a second are dropped, so 7507.9 s gives
    // 7507 and then "125:07".
    auto seconds = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    return fmt::format("{:02}:{:02}", seconds / 60, seconds % 60);
}

float width(bool streaming, bool area_lock_applies) {
    // The extras add up independently: streaming with an area lock gives 560 + 113 + 57 = 730.
    return (streaming ? kWidth + kStreamExtra : kWidth) + (area_lock_applies ? kLockExtra : 0);
}

float height(int status_lines, int status_rows, float line_gap, float preview, float notice) {
    return kBaseHeight + preview + notice + static_cast<float>(status_rows) * kStatusLineHeight +
           static_cast<float>(status_lines) * line_gap;
}

float preview_height(float hud_width, std::optional<float> monitor_height) {
    float h = (hud_width - 24) * 9 / 16;
    // An unknown, non-finite or non-positive monitor height leaves the 16:9 height as it is. For a
    // HUD 560 wide that is 536 * 9 / 16 = 301.5, which a monitor 600 high cuts to 240.
    if (monitor_height && std::isfinite(*monitor_height) && *monitor_height > 0)
        h = std::min(h, *monitor_height * 0.4f);
    return h;
}

bool usable(const displays::Display& d) { return d.width > 1 && d.height > 1; }

Point default_position(const displays::Display* display, float hud_width, float zoom, float screen_x,
                       float screen_y, float screen_width) {
    // Zoom scales the HUD before centring: 560 at 1.5 takes 840, so on a display 1920 wide it
    // starts 540 from the left edge. A HUD too wide to centre starts 12 in.
    if (display && usable(*display))
        return {display->x + std::max((display->width - hud_width * zoom) / 2, 12.0f), display->y + kTopGap};
    return {std::max(screen_x + screen_width / 2 - hud_width / 2, 16.0f), std::max(screen_y + kTopGap, 12.0f)};
}

Point position(std::optional<Point> remembered, const displays::Display* display, Point fallback, float hud_width,
               float zoom) {
    // NaN must be caught here, since it compares false with the minimum overlap below and would
    // pass as a valid place.
    if (!remembered || !std::isfinite(remembered->x) || !std::isfinite(remembered->y)) return fallback;
    if (display && usable(*display)) {
        // Only the base height counts, so a preview or notice cannot make up the overlap.
        float w = hud_width * zoom, h = kBaseHeight * zoom;
        // Negative when the two are apart. At x = 1900 on a display spanning 0 to 1920, 20 points
        // overlap, which is under 32 and gives the fallback.
        float across = std::min(remembered->x + w, display->x + display->width) - std::max(remembered->x, display->x);
        float down = std::min(remembered->y + h, display->y + display->height) - std::max(remembered->y, display->y);
        if (across < kMinOverlap || down < kMinOverlap) return fallback;
    }
    return *remembered;
}

StreamLook stream_look(const session::StreamStatus& s) {
    using State = stream::StreamState::Kind;
    switch (s.state.kind) {
        case State::Connecting:
            return {"Connecting", kNeutral, ui::palette::kText, "Connecting to the stream server", ""};
        case State::Live: {
            uint64_t dropped = s.dropped + s.dropped_audio;
            return {s.kbps == 0 ? std::string("Live") : fmt::format("Live {} kbps", s.kbps), kOnGreen, kDarkText,
                    dropped == 0 ? std::string("Streaming")
                                 : fmt::format("Streaming · {} video frames dropped on a slow link", dropped),
                    ""};
        }
        case State::Reconnecting:
            return {"Reconnecting", kPauseOrange, kDarkText, fmt::format("{} · the recording continues", stream::status::describe(s)),
                    ""};
        case State::NotStarted: {
            // Nothing went live, so nothing stopped: the take was only
            // recorded, and why the stream did not start is said.
            const std::string why = s.error.value_or("the stream did not start");
            return {"Not streaming", kPauseOrange, kDarkText, fmt::format("{}. The recording continues.", why),
                    fmt::format("Not streaming: {}. The recording continues.", why)};
        }
        case State::Stopped:
        case State::Ended: break;
    }
    // Stopped and Ended share this look.
    auto d = stream::status::describe(s);
    return {"Stream stopped", ui::palette::kDeepAccent, ui::palette::kText,
            fmt::format("{}. The recording continues.", d), fmt::format("Stream stopped: {}. The recording continues.", d)};
}

PositionStep observe_position(bool& unsaved, std::optional<Point> now, std::optional<Point> remembered, bool placed,
                              bool dragging) {
    // Only the user's drag moves the remembered place: a window manager that
    // puts the window elsewhere, or a placement, is not the user's choice.
    bool moved = now && !placed && dragging && (!remembered || *remembered != *now);
    if (moved) unsaved = true;
    // Runs on the first frame after the drag; clearing the flag keeps later frames from saving
    // again.
    if (unsaved && !dragging) {
        unsaved = false;
        return moved ? PositionStep::remember_and_save : PositionStep::save;
    }
    return moved ? PositionStep::remember : PositionStep::none;
}

}  // namespace virodada::app::hud
