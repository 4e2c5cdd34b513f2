#pragma once
// Turns a display choice into a grant for screen capture: checks that the X
// display can be captured, picks the display, builds the content filter
// that keeps the application's own windows out of the picture and creates
// the capture stream. X11 asks the user nothing: capture is allowed when
// the display opens and shares memory with us.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/screen_stream/screen_stream.hpp"
#include "platform/x11/x11.hpp"

namespace virodada::portal {

// The first error the capture stream reported; later ones are not kept.
class ErrorSlot {
public:
    void store_first(std::string text);
    std::optional<std::string> peek() const;
    std::optional<std::string> take();

private:
    mutable std::mutex mu_;
    std::optional<std::string> text_;
};

struct Grant {
    std::string display_id;
    std::shared_ptr<ErrorSlot> error;
    std::unique_ptr<screen::Stream> stream;
    screen::StreamConfig config;
    uint32_t width = 0, height = 0;          // pixels
    double point_width = 0, point_height = 0;  // points (the same as pixels on X11)
};

// The display `display_id` names, or (with none) the primary display. An id
// that no display has fails: recording another screen than the chosen one
// would show the wrong thing.
Result<Grant> grant_display(std::optional<std::string> display_id, const screen::Backend& backend = {});
Result<Grant> grant(const screen::Backend& backend = {});

// The display filter: every window of ours is painted out except the camera
// bubble. `own_pid` is this process.
screen::ContentFilter filter_display(const x11::Content& content, const x11::Monitor& display, int own_pid);
// The editable filter: every window of this process is painted out, the
// camera bubble too. Fails when the process cannot be told apart.
Result<screen::ContentFilter> filter_editable(const x11::Content& content, const x11::Monitor& display,
                                              int own_pid);

// Finds a display of the content by its id text.
const x11::Monitor* find_display(const x11::Content& content, std::string_view id);

inline constexpr std::string_view kScreenRecordingHelp =
    "Check that Virodada runs in an X11 session (DISPLAY names a running X server) and that the X "
    "server shares memory (MIT-SHM) with local programs, then restart Virodada.";

Error screen_recording_error(std::string_view message);

// X11 has no settings page for screen capture; kept so the interface can
// offer the action everywhere. Does nothing.
void open_screen_recording_settings();

// The pixel size of a display of `points` at `scale` (halves away from
// zero); `fallback` when the scale is below 1 or not finite.
uint32_t pixel_size(double points, double scale, uint32_t fallback);

}  // namespace virodada::portal
