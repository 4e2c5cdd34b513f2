#pragma once
// The X11 side of screen capture: monitors from RandR, the windows on the
// screen with the properties that identify them, and a grabber that takes
// pictures of a screen area through MIT-SHM with the cursor composited and
// chosen windows painted out. No X11 header leaks from here.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/capture/capture.hpp"

namespace virodada::x11 {

// One monitor. `id` is the RandR output id in decimal, stable while the
// output exists; positions and sizes are root-window pixels (X11 has no
// separate point unit, so one point is one pixel).
struct Monitor {
    std::string id;
    std::string name;  // the output's name, such as "HDMI-1"
    int32_t x = 0, y = 0;
    uint32_t width = 0, height = 0;
    bool primary = false;
    std::string edid;  // the output's EDID property as sent (empty when it has none, as under XWayland)
};

// One window as the capture filter sees it. `id` is the client window (the
// one carrying the application's properties); `toplevel` the child of the
// root that holds it (the window manager's frame, or the window itself).
struct Window {
    uint32_t id = 0;
    uint32_t toplevel = 0;
    std::optional<std::string> title;   // _NET_WM_NAME, else WM_NAME
    std::optional<std::string> app_id;  // WM_CLASS class
    std::optional<int> pid;             // _NET_WM_PID
    capture::Rect frame;                // root coordinates
    bool viewable = false;
};

// What may be captured right now: monitors and windows (bottom to top).
struct Content {
    std::vector<Monitor> monitors;
    std::vector<Window> windows;
    uint32_t screen_width = 0, screen_height = 0;
};

// The display to connect to: the name given, else $DISPLAY. A display of
// this computer (":0", ":1.0", "unix:2") is reached through its socket
// file only, served by this user or root, with the cookie of `authority`;
// none means $XAUTHORITY, else ~/.Xauthority, and an empty path no cookie
// at all (the server's own access rules alone). `socket_folder` is where
// its socket file is looked for in place of socket_dir().
struct Server {
    std::optional<std::string> display;
    std::optional<std::filesystem::path> authority;
    std::optional<std::filesystem::path> socket_folder;
};

// Tests name a private folder of server sockets here in place of
// /tmp/.X11-unix.
inline constexpr const char* kSocketDirEnv = "VIRODADA_X11_SOCKET_DIR";
std::filesystem::path socket_dir();

// A display of this computer: its number and screen; nullopt for one
// reached over the network or not a display name.
struct LocalDisplay {
    int number = 0;
    int screen = 0;
};
std::optional<LocalDisplay> local_display(std::string_view name);

// How long a server has to finish the connection set-up and answer a first
// request.
inline constexpr std::chrono::seconds kAnswerDeadline{3};

// Checks that the display opens and MIT-SHM works for us (the MIT-SHM
// extension is present and a segment can be attached).
Result<void> check_capture_access(const Server& server = {});

Result<std::vector<Monitor>> monitors(const Server& server = {});
Result<Content> content(const Server& server = {});

struct GrabSettings {
    capture::Rect source;             // root pixels; rounded to whole pixels
    uint32_t out_width = 0;           // 0: the source's size
    uint32_t out_height = 0;
    bool scales_to_fit = true;        // keep the aspect ratio, centre with black bars
    bool shows_cursor = true;
    std::vector<uint32_t> excluded;   // client windows painted out
    size_t max_frames_alive = 5;      // frames the consumer may hold at once
};

// Takes pictures on its own connection, where it also listens to the window
// tree's changes: what leaving windows out needs of the tree is asked again
// only once an event says it changed. One thread uses a grabber at a time.
class Grabber {
public:
    static Result<std::unique_ptr<Grabber>> open(const Server& server = {});
    ~Grabber();

    // One picture of `settings.source`, stamped `pts_ns`. Fails with kind
    // "busy" when the consumer still holds every frame of the pool.
    Result<capture::VideoFrame> grab(const GrabSettings& settings, int64_t pts_ns);
    // Takes what waits on the grabber's own connection: the events it
    // listens to are kept as what changed in the window tree; any error is
    // dropped and counted. Every request of a grab has its answer read,
    // errors included, so nothing piles up there: the count is none.
    size_t drop_unread();

    struct Impl;

private:
    explicit Grabber(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The place a window leaves on the screen, watched from while it is still
// shown: `drawn` tells once the window has gone and the screen has been
// drawn again all over its place since (by the X server, or by a
// compositing manager in its next picture), as the server's damage
// reports it. A window that was not on the screen has nothing to wait for.
class RedrawWatch {
public:
    // `window` is a client window; the child of the root that holds it (a
    // window manager's frame) is the one watched.
    static Result<std::unique_ptr<RedrawWatch>> open(uint32_t window, const Server& server = {});
    ~RedrawWatch();

    // Takes what the server has sent, without waiting. True also once the
    // connection is lost, since nothing more can be learnt.
    bool drawn();

    struct Impl;

private:
    explicit RedrawWatch(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace virodada::x11
