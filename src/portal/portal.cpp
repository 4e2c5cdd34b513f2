/*
 * Decides between portal and X11 capture, chooses the display and the windows to leave out of its
 * picture, and opens the X11 stream. A request enters through grant_display; on the X11 path
 * access is checked first, then the screen content is read once, and the monitor, filter and
 * stream settings are all derived from that one reading. The stream's error callback and the
 * returned grant share one ErrorSlot, so a failure reported after the grant was handed out still
 * reaches its holder.
 */
#include "portal/portal.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/lines.hpp"
#include "chrome/chrome.hpp"

namespace virodada::portal {

// The first error wins: later ones are dropped until take() empties the slot, after which the next
// one is kept again.
void ErrorSlot::store_first(std::string text) {
    std::lock_guard lock(mu_);
    if (!text_) text_ = std::move(text);
}

std::optional<std::string> ErrorSlot::peek() const {
    std::lock_guard lock(mu_);
    return text_;
}

// A plain move would leave the optional engaged with a moved-from string, and store_first would
// then refuse every later error; the exchange really empties it.
std::optional<std::string> ErrorSlot::take() {
    std::lock_guard lock(mu_);
    return std::exchange(text_, std::nullopt);
}

// The reason for ending is kept apart from the error text, under the same mutex, so storing or
// taking one leaves the other as it was.
void ErrorSlot::store_ended(std::string reason) {
    std::lock_guard lock(mu_);
    if (!ended_) ended_ = std::move(reason);
}

std::optional<std::string> ErrorSlot::take_ended() {
    std::lock_guard lock(mu_);
    return std::exchange(ended_, std::nullopt);
}

// Either sign is enough: session type "x11" with a Wayland display of "wayland-0" still gives
// Portal. An empty display name counts as unset, so "tty" with an empty name gives X11.
CapturePath capture_path(std::optional<std::string_view> session_type, std::optional<std::string_view> wayland_display) {
    if (session_type && *session_type == "wayland") return CapturePath::Portal;
    if (wayland_display && !wayland_display->empty()) return CapturePath::Portal;
    return CapturePath::X11;
}

CapturePath capture_path() {
    auto get = [](const char* name) -> std::optional<std::string_view> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string_view(v);
    };
    return capture_path(get("XDG_SESSION_TYPE"), get("WAYLAND_DISPLAY"));
}

std::optional<std::string_view> share_refusal() {
    if (capture_path() == CapturePath::Portal) return kWaylandNotShared;
    return std::nullopt;
}

Error screen_recording_error(std::string_view message) {
    return Error(fmt::format("{}. {}", message, kScreenRecordingHelp));
}

Error share_error(std::string_view message) { return Error(fmt::format("{}. {}", message, kShareHelp)); }

void open_screen_recording_settings() {}

// A scale that is NaN, infinite or below 1 yields the fallback; otherwise 1280 points at 1.5 give
// 1920 pixels.
uint32_t pixel_size(double points, double scale, uint32_t fallback) {
    if (!std::isfinite(scale) || scale < 1) return fallback;
    return uint32_t(std::round(points * scale));
}

// The result points into content.monitors, so it holds only while that content lives and its
// vector is unchanged.
const x11::Monitor* find_display(const x11::Content& content, std::string_view id) {
    for (const x11::Monitor& m : content.monitors) {
        if (m.id == id) return &m;
    }
    return nullptr;
}

namespace {

capture::Rect frame_of(const x11::Monitor& m) { return {double(m.x), double(m.y), double(m.width), double(m.height)}; }

}  // namespace

screen::ContentFilter filter_display(const x11::Content& content, const x11::Monitor& display, int own_pid) {
    screen::ContentFilter f;
    f.display_id = display.id;
    f.display_frame = frame_of(display);
    for (const x11::Window& w : content.windows) {
        // Either the pid or the app id makes a window ours, so one from another process with our
        // app id counts too.
        bool ours = (w.pid && *w.pid == own_pid) || (w.app_id && *w.app_id == chrome::kAppId);
        // Of our windows only the one with the camera title stays in the picture; one without a
        // title is left out.
        bool excluded = ours ? !(w.title && *w.title == chrome::kCameraTitle)
                             : chrome::is_excluded_window(w.app_id, w.title);
        if (excluded) f.excluded_windows.push_back(w.id);
    }
    return f;
}

// Matches by pid alone, so here the camera window is left out too if this process owns it, while
// windows that state no pid stay in.
Result<screen::ContentFilter> filter_editable(const x11::Content& content, const x11::Monitor& display,
                                              int own_pid) {
    if (own_pid <= 0) return fail("Cannot isolate Virodada windows for editable recording");
    screen::ContentFilter f;
    f.display_id = display.id;
    f.display_frame = frame_of(display);
    for (const x11::Window& w : content.windows) {
        if (w.pid && *w.pid == own_pid) f.excluded_windows.push_back(w.id);
    }
    return f;
}

screen::StreamConfig display_stream_config(const x11::Monitor& display) {
    screen::StreamConfig config;
    config.width = display.width;
    config.height = display.height;
    config.shows_cursor = true;
    config.queue_depth = 3;
    // Nanoseconds between frames: a rate of 50 would give 20,000,000.
    config.min_frame_interval_ns = 1'000'000'000 / kDisplayFps;
    return config;
}

Result<Grant> grant_display(std::optional<std::string> display_id, const screen::Backend& backend,
                            const GrantOptions& options) {
    if (capture_path() == CapturePath::Portal) return grant_shared_display(std::move(display_id), backend, options);
    return grant_x11_display(std::move(display_id), backend);
}

Result<Grant> grant_x11_display(std::optional<std::string> display_id, const screen::Backend& backend) {
    if (auto access = x11::check_capture_access(backend.x); !access) {
        return std::unexpected(screen_recording_error(fmt::format("X11 screen capture unavailable: {:#}", access.error())));
    }
    auto content = x11::content(backend.x);
    if (!content) {
        return std::unexpected(screen_recording_error(fmt::format("X11 screen content unavailable: {:#}", content.error())));
    }
    if (content->monitors.empty()) return std::unexpected(screen_recording_error("no displays available from X11"));
    const x11::Monitor* chosen = nullptr;
    if (display_id) {
        chosen = find_display(*content, *display_id);
        if (!chosen) {
            return failf("Display {} is not connected any more. Choose another display, then start again.",
                         *display_id);
        }
    } else {
        // The first monitor stands in when none is marked primary; the check for an empty list
        // above makes front() valid.
        chosen = &content->monitors.front();
        for (const x11::Monitor& m : content->monitors) {
            if (m.primary) {
                chosen = &m;
                break;
            }
        }
    }
    screen::ContentFilter filter = filter_display(*content, *chosen, int(::getpid()));
    screen::StreamConfig config = display_stream_config(*chosen);
    // Held by shared pointer because the callback and the grant each keep it, and either may
    // outlive the other.
    auto slot = std::make_shared<ErrorSlot>();
    auto stream = screen::Stream::create(
        filter, config, [slot](const Error& e) { slot->store_first(fmt::format("{:#}", e)); }, backend);
    if (!stream) return std::unexpected(screen_recording_error(fmt::format("{:#}", stream.error())));
    linef("virodada: x11 display={} {}x{} fps={} cursor=embedded pixels=BGRA", chosen->id, config.width, config.height,
          kDisplayFps);
    Grant g;
    g.display_id = chosen->id;
    g.error = slot;
    g.stream = std::move(*stream);
    g.config = config;
    // X11 has one unit for points and pixels: the scale is 1.
    g.width = pixel_size(chosen->width, 1.0, config.width);
    g.height = pixel_size(chosen->height, 1.0, config.height);
    g.point_width = chosen->width;
    g.point_height = chosen->height;
    return g;
}

Result<Grant> grant(const screen::Backend& backend) { return grant_display(std::nullopt, backend); }

}  // namespace virodada::portal
