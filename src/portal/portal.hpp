#pragma once
// Turns a display choice into a grant for screen capture: checks that the X
// display can be captured, picks the display, builds the content filter
// that keeps the application's own windows out of the picture and creates
// the capture stream. X11 asks the user nothing: capture is allowed when
// the display opens and shares memory with us. A Wayland session asks the
// desktop through its screen-cast portal, which shows its own dialog once
// and delivers the shared monitors over PipeWire; there our own windows
// cannot be left out of the picture.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/screen_stream/screen_stream.hpp"
#include "platform/screencast/screencast.hpp"
#include "platform/x11/x11.hpp"

namespace virodada::portal {

// Which capture a session gets: the X server's, or the desktop portal's.
enum class CapturePath { X11, Portal };

// A Wayland session (XDG_SESSION_TYPE "wayland", or a WAYLAND_DISPLAY that
// is set and not empty) records through the portal; any other the X server.
CapturePath capture_path(std::optional<std::string_view> session_type, std::optional<std::string_view> wayland_display);
// The same for this process's environment.
CapturePath capture_path();

// Other computers record this screen through `serve`, which reaches X11
// desktops only: what XWayland would send beside a Wayland compositor is
// mostly black.
inline constexpr std::string_view kWaylandNotShared =
    "This computer is signed in to a Wayland desktop, which other computers cannot record: Virodada shares X11 "
    "desktops only. To share this screen, sign in with an X11 (Xorg) session.";
// Why this desktop cannot be shared with other computers, or none when it can.
std::optional<std::string_view> share_refusal();

// The first error the capture stream reported; later ones are not kept.
// Beside it, the reason a take ended without an error: the desktop stopped
// sharing the screen, so the take stops and keeps what it recorded.
class ErrorSlot {
public:
    void store_first(std::string text);
    std::optional<std::string> peek() const;
    std::optional<std::string> take();
    void store_ended(std::string reason);
    std::optional<std::string> take_ended();

private:
    mutable std::mutex mu_;
    std::optional<std::string> text_;
    std::optional<std::string> ended_;
};

inline constexpr std::string_view kShareEnded = "The desktop stopped sharing the screen, so the recording stopped.";

// The error handler of a shared screen's stream: the end of the share is
// the take's end, anything else its first error.
capture::ErrorHandler shared_stream_errors(std::shared_ptr<ErrorSlot> slot);

// The screens the desktop shares with a Wayland take, and the portal's
// session that keeps them shared; the take keeps it while it records.
// Each shared stream is recorded as the desktop sends it; RandR only names
// it: a stream the desktop's answer ties to exactly one of the X server's
// (XWayland's) displays carries that display's id and place (for the guide,
// the indicator, crops and switches), any other is "shared-N" (its place in
// the answer, from 1) at (0,0) with its own size.
class Share {
public:
    struct Display {
        std::string id;     // the X server's display id, or "shared-N"
        uint32_t node_id = 0;
        bool named = false;  // `id` is one of the X server's displays
        std::string label;   // what the take calls it in its lines
        // The stream's place: the named display's, or (0,0) and the size the
        // desktop gave (its first picture's, once the take has it).
        x11::Monitor place;
    };
    // `listed`: the X server listed its displays at the grant; without it
    // every stream is "shared-N" and the take asks the X server nothing.
    Share(std::unique_ptr<screencast::Session> session, std::vector<Display> displays, bool listed = true);
    bool listed() const { return listed_; }

    const std::vector<Display>& displays() const { return displays_; }
    const Display* find(std::string_view id) const;
    // Where the display of `id` is now: a named one as the X server lists it
    // (none when it went away), another at its own place.
    std::optional<x11::Monitor> place(std::string_view id, const x11::Content& content) const;
    // Records the size of a stream's pictures, for a stream that names no display.
    void set_picture_size(std::string_view id, uint32_t width, uint32_t height);
    // A new PipeWire connection carrying the display's node; the fd is the
    // caller's (a stream created with it takes it over).
    Result<pipewire::Target> target(const Display& display);
    screencast::Session& session() { return *session_; }

private:
    std::unique_ptr<screencast::Session> session_;
    std::vector<Display> displays_;
    bool listed_ = true;
};

struct Grant {
    std::string display_id;
    std::shared_ptr<ErrorSlot> error;
    std::unique_ptr<screen::Stream> stream;
    screen::StreamConfig config;
    uint32_t width = 0, height = 0;          // pixels
    double point_width = 0, point_height = 0;  // points (the same as pixels on X11)
    // Set on a Wayland take: the desktop's share. Its pictures hold every
    // window on the screen, ours too.
    std::shared_ptr<Share> share;
};

struct GrantOptions {
    // Asked while the desktop's dialog waits for the user; true gives up
    // (the take was stopped).
    std::function<bool()> cancelled;
    // Where the token that spares the user the dialog next time is kept;
    // none: the settings folder.
    std::optional<std::filesystem::path> token_file;
};

// The display `display_id` names, or (with none) the primary display. An id
// that no display has fails: recording another screen than the chosen one
// would show the wrong thing. On a Wayland session the portal is asked
// instead (see `grant_shared_display`).
Result<Grant> grant_display(std::optional<std::string> display_id, const screen::Backend& backend = {},
                            const GrantOptions& options = {});
Result<Grant> grant(const screen::Backend& backend = {});
// The X server's grant, whatever the session.
Result<Grant> grant_x11_display(std::optional<std::string> display_id, const screen::Backend& backend = {});
// The portal's grant: the desktop asks the user which monitors to share (or
// remembers the answer through the kept token); the take's display is the
// shared one the X server lists at the same place and size, the asked one
// when the user shared several. Displays still come from `backend.x`
// (XWayland mirrors the desktop's outputs).
Result<Grant> grant_shared_display(std::optional<std::string> display_id, const screen::Backend& backend = {},
                                   const GrantOptions& options = {});

// The kept token's file in the settings folder.
std::filesystem::path restore_token_file();

// Whether the desktop's backend gives each monitor its real place even at
// (0,0): of the backends that send a place only GNOME's is exact; wlroots'
// says (0,0) for any output. The portal's frontend picks its backend by its
// own environment, which a client started from ssh, cron or a service unit
// does not share, so the session bus decides: GNOME's backend serves screen
// casts when its name (kGnomePortalBackend) and mutter's screen-cast
// service (kMutterScreenCast), which that backend needs before it offers
// any, both have an owner. `owned` asks the bus about a name.
inline constexpr std::string_view kGnomePortalBackend = "org.freedesktop.impl.portal.desktop.gnome";
inline constexpr std::string_view kMutterScreenCast = "org.gnome.Mutter.ScreenCast";
bool origin_is_a_place(const std::function<bool(std::string_view)>& owned);

// Which X display each shared stream names, in the answer's order; every
// stream is in the result. A monitor stream names the display at its exact
// position and size (unless every stream says (0,0) and the desktop's
// origin is no place, as wlroots does for any output), else the only
// display of its size, else the one display when one stream is shared; a
// display already named stays with the first stream. Virtual outputs,
// windows and the whole workspace name none.
std::vector<Share::Display> match_displays(const std::vector<screencast::SharedStream>& streams,
                                           const std::vector<x11::Monitor>& monitors, bool origin_is_place = false);

// The shared display a take starts on: the one asked for; with none asked,
// the primary display where a stream names it (as the X11 path starts on
// the primary display); else the desktop's first stream.
const Share::Display* starting_display(const std::vector<Share::Display>& displays,
                                       const std::optional<std::string>& display_id);

// The display filter: every window of ours is painted out except the camera
// bubble. `own_pid` is this process.
screen::ContentFilter filter_display(const x11::Content& content, const x11::Monitor& display, int own_pid);
// The editable filter: every window of this process is painted out, the
// camera bubble too. Fails when the process cannot be told apart.
Result<screen::ContentFilter> filter_editable(const x11::Content& content, const x11::Monitor& display,
                                              int own_pid);

// Finds a display of the content by its id text.
const x11::Monitor* find_display(const x11::Content& content, std::string_view id);

// The pictures a take of a whole display asks for, whichever path grants it:
// the display's size with the cursor in, kDisplayFps a second.
inline constexpr int kDisplayFps = 30;
screen::StreamConfig display_stream_config(const x11::Monitor& display);

inline constexpr std::string_view kScreenRecordingHelp =
    "Check that Virodada runs in an X11 session (DISPLAY names a running X server) and that the X "
    "server shares memory (MIT-SHM) with local programs, then restart Virodada.";
// The denied path's instruction on a Wayland desktop.
inline constexpr std::string_view kShareHelp =
    "Start again and choose a screen to share in the desktop's dialog. If no dialog appears, check that the "
    "desktop's portal (xdg-desktop-portal and the desktop's own backend) is running, then restart Virodada. "
    "A desktop that remembered an earlier choice shares it again without asking; to be asked again, delete "
    "screen-share-token in Virodada's settings folder (Virodada deletes it itself after a start the desktop "
    "fails or refuses).";
// The instruction when the desktop's backend failed (the portal's answer 2):
// some desktops (wlroots) have no dialog at all, so none is promised.
inline constexpr std::string_view kPortalFailedHelp =
    "The desktop's own portal backend (xdg-desktop-portal-gnome, -kde or -wlr) failed; its messages in the "
    "user journal (journalctl --user) say why. Check that the desktop can capture its screen, then start again.";
// The instruction when the desktop shared a screen but sent no picture of it.
inline constexpr std::string_view kNoPictureHelp =
    "Check that the desktop can capture its screen (a compositor without a GPU may send nothing), then start "
    "again.";
inline constexpr std::string_view kNoPicture = "share-sent-nothing";
inline constexpr std::string_view kNoPortalHelp =
    "This Wayland desktop has no screen-sharing portal, so Virodada cannot record the screen. Install the "
    "desktop's portal (xdg-desktop-portal with xdg-desktop-portal-gnome, -kde or -wlr), sign out and in "
    "again, then start again";

Error screen_recording_error(std::string_view message);
// The same with the Wayland instruction.
Error share_error(std::string_view message);

// X11 has no settings page for screen capture; kept so the interface can
// offer the action everywhere. Does nothing.
void open_screen_recording_settings();

// The pixel size of a display of `points` at `scale` (halves away from
// zero); `fallback` when the scale is below 1 or not finite.
uint32_t pixel_size(double points, double scale, uint32_t fallback);

}  // namespace virodada::portal
