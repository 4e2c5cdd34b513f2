#pragma once
// Finds the X display of this user's own desktop, also for a program
// started without DISPLAY, as every ssh login is. Where it looks, in this
// order:
//   0. DISPLAY, when it names a display of this computer;
//   1. the systemd user manager's environment (DISPLAY, XAUTHORITY), which
//      GNOME, KDE and most display managers fill in at sign-in;
//   2. the user's logind sessions of type x11 and their Display;
//   3. the X server sockets, /tmp/.X11-unix/X<n>, of this user or of root:
//      the sockets themselves; a link there is left alone, and said.
// Each display is tried with the authority file its source named, then
// $XAUTHORITY, the display manager's $XDG_RUNTIME_DIR/gdm/Xauthority,
// XWayland's under GNOME ($XDG_RUNTIME_DIR/.mutter-Xwaylandauth.*) and
// ~/.Xauthority, each only when this user owns it. A display is reached
// through its socket file in the socket folder, and only a server of this
// user or of root is spoken to; one that does not answer in time is a
// reason, and the search goes on. The first source whose displays let us
// in decides, and it must name exactly one that does: several is refused
// as ambiguous. A user signed in to Wayland only is told that X11 desktops
// are what is shared. Nothing runs through a shell, and nothing of another
// user's is opened.
//
// A take looks wider (`find_desktop`): the same sources in the same order
// may name a Wayland session instead (the user manager's WAYLAND_DISPLAY or
// XDG_SESSION_TYPE, a logind session of type wayland, a wayland-N socket in
// the runtime folder), which is then recorded through its portal over the
// session bus in the runtime folder. A compositor's socket counts only while
// something listens on it.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/x11/x11.hpp"

namespace virodada::user_desktop {

namespace fs = std::filesystem;

// Kinds of the refusals, each with a message that says what to do.
inline constexpr std::string_view kNoDesktop = "no-desktop";
inline constexpr std::string_view kNoBus = "no-session-bus";
inline constexpr std::string_view kWaylandOnly = "wayland-desktop";
inline constexpr std::string_view kSeveral = "several-desktops";
// The `source` of a display that DISPLAY named.
inline constexpr std::string_view kFromDisplay = "DISPLAY";

// Tests name a private folder of sockets here, so that the X servers of
// other tests on the same machine are not taken for this user's desktop.
inline constexpr const char* kSocketDirEnv = x11::kSocketDirEnv;

// The account whose desktop is looked for.
struct Account {
    uid_t uid = 0;
    std::string name;     // for messages
    fs::path home;        // holds .Xauthority
    fs::path runtime_dir; // $XDG_RUNTIME_DIR, else /run/user/<uid>
    std::string host;     // this computer's name, for messages
    std::optional<fs::path> authority;  // $XAUTHORITY
    std::optional<std::string> display; // $DISPLAY
    std::optional<std::string> wayland_display;  // $WAYLAND_DISPLAY
    std::optional<std::string> session_type;     // $XDG_SESSION_TYPE
    std::optional<std::string> bus_address;      // $DBUS_SESSION_BUS_ADDRESS

    static Account current();
};

// An entry X<n> of the socket folder: a server's socket, or a link, which
// no server makes and which is never followed.
struct XSocket {
    int number = 0;
    uid_t owner = 0;
    bool link = false;
    fs::path path;
};

// What the computer says about the account's desktops.
class Sources {
public:
    virtual ~Sources() = default;
    virtual const Account& account() const = 0;
    // Standard output of a tool that ended with status 0; nullopt when it
    // could not run, failed or took too long.
    virtual std::optional<std::string> tool_output(const std::vector<std::string>& argv) = 0;
    virtual std::vector<XSocket> x_sockets() = 0;
    // The owner of the regular file at `path`; nullopt when there is none.
    virtual std::optional<uid_t> file_owner(const fs::path& path) = 0;
    // The owner of the socket at `path` itself (a link is no socket);
    // nullopt when there is none.
    virtual std::optional<uid_t> socket_owner(const fs::path& path) = 0;
    // Whether something listens on the socket at `path` itself, within a
    // second: a compositor's socket outlives a compositor that crashed.
    virtual Result<void> listening(const fs::path& path) = 0;
    // The names of the sockets in the account's runtime folder whose name
    // is wayland-<n>, by number.
    virtual std::vector<std::string> wayland_sockets() = 0;
    // The regular files in the account's runtime folder whose name starts
    // with `prefix`, by name.
    virtual std::vector<fs::path> runtime_files(std::string_view prefix) = 0;
    // Whether `display` can be captured with this authority file (none:
    // the server's own access rules alone), within a few seconds.
    virtual Result<void> try_display(const std::string& display, const std::optional<fs::path>& authority) = 0;
};

// The real sources. `try_display` reaches a display through its socket in
// the socket folder.
class SystemSources : public Sources {
public:
    explicit SystemSources(Account account = Account::current(), fs::path socket_dir = default_socket_dir());

    const Account& account() const override { return account_; }
    std::optional<std::string> tool_output(const std::vector<std::string>& argv) override;
    std::vector<XSocket> x_sockets() override;
    std::optional<uid_t> file_owner(const fs::path& path) override;
    std::optional<uid_t> socket_owner(const fs::path& path) override;
    Result<void> listening(const fs::path& path) override;
    std::vector<std::string> wayland_sockets() override;
    std::vector<fs::path> runtime_files(std::string_view prefix) override;
    Result<void> try_display(const std::string& display, const std::optional<fs::path>& authority) override;

    // /tmp/.X11-unix, or what kSocketDirEnv names.
    static fs::path default_socket_dir();

private:
    Account account_;
    fs::path socket_dir_;
};

struct Found {
    std::string display;                // ":0"
    std::optional<fs::path> authority;  // the authority file that let us in
    std::string source;                 // where the display was found
    // What the search left alone on the way, each worth a line: a link in
    // the socket folder.
    std::vector<std::string> notes;
};

Result<Found> find(Sources& sources);

// The user's graphical session for a take.
struct Desktop {
    // Set for a Wayland session: its compositor's socket name ("wayland-0").
    std::optional<std::string> wayland_display;
    // The X display: the X11 session's, or XWayland's beside a Wayland one
    // when exactly one of this user's lets us in.
    std::optional<Found> x;
    // Why a Wayland session has no X display, for the take's line.
    std::string no_x;
    // The session bus of a Wayland session: $XDG_RUNTIME_DIR/bus, a socket
    // of this user's.
    std::optional<fs::path> bus;
    std::string source;  // where the session was found
    std::vector<std::string> notes;  // as Found's
};
// Where the account's own environment names its session, nothing is looked
// for: the caller needs this only without WAYLAND_DISPLAY, DISPLAY and a
// wayland XDG_SESSION_TYPE.
Result<Desktop> find_desktop(Sources& sources);

// The refusal for an account whose desktop is a Wayland one.
Error wayland_only(const Account& me);

// `systemctl --user show-environment`: NAME=value lines, values that need
// it quoted as $'…'.
std::map<std::string, std::string> parse_environment(std::string_view text);

// `loginctl list-sessions --no-legend`: one session a line, its id, uid and
// user first.
struct Session {
    std::string id;
    uid_t uid = 0;
    std::string user;
};
std::vector<Session> parse_sessions(std::string_view text);

// `loginctl show-session … -p …`: Name=value lines.
std::map<std::string, std::string> parse_properties(std::string_view text);

// The display number of a local display name (":0", ":1.0", "unix:2");
// nullopt for one reached over the network or not a display name.
std::optional<int> display_number(std::string_view display);

}  // namespace virodada::user_desktop
