#pragma once
// The desktop portal's screen-cast interface (org.freedesktop.portal.ScreenCast
// on the session bus): the desktop asks the user which monitors to share,
// then hands over a PipeWire remote that carries one node per shared monitor.
// The only place that speaks this protocol; it talks to the portal alone,
// never to the compositor, so it behaves the same on every desktop.
//
// Each step is a Request whose answer comes as its Response signal; the
// signals are subscribed when the bus is opened, before any call, so an
// answer cannot slip past between the call and the subscription.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sys/sys.hpp"

namespace virodada::screencast {

using namespace std::chrono_literals;

// Error kinds, so callers can tell the user what happened in their words.
inline constexpr std::string_view kNoPortal = "no-screencast-portal";  // no portal, or no screen-cast interface
inline constexpr std::string_view kRefused = "share-refused";          // the backend failed or refused (answer 2)
inline constexpr std::string_view kCancelled = "share-cancelled";      // the user closed the dialog
inline constexpr std::string_view kStopped = "share-stopped";          // our own caller gave up waiting
inline constexpr std::string_view kTimedOut = "share-timed-out";
inline constexpr std::string_view kBadToken = "share-token-damaged";  // the kept token's file holds no token

// The cursor as the portal delivers it (its bit values).
enum class CursorMode : uint32_t { Hidden = 1, Embedded = 2, Metadata = 4 };

// The cursor mode to ask for among those the desktop offers (a bit mask):
// drawn by the desktop where it can, else sent beside the picture, else
// hidden; none when the desktop offers no mode at all (a backend refuses a
// mode it does not offer).
std::optional<CursorMode> choose_cursor_mode(uint32_t available);

// What a shared stream shows, as the portal numbers it.
enum class SourceType : uint32_t { Monitor = 1, Window = 2, Virtual = 4 };

// One shared stream: its PipeWire node and, where the desktop says, what it
// is, where it lies and how large it is. Desktops differ: GNOME gives the
// monitor's logical place and size, KDE no place and the output's mode
// pixels, wlroots (0,0) for every output.
struct SharedStream {
    uint32_t node_id = 0;
    std::optional<std::pair<int32_t, int32_t>> position;
    std::optional<std::pair<int32_t, int32_t>> size;
    std::optional<uint32_t> source_type;
};

struct Options {
    // The token of an earlier grant, so the desktop need not ask again.
    std::optional<std::string> restore_token;
    // Asked while a dialog waits for the user; true ends the wait.
    std::function<bool()> cancelled;
    // How long the user may take to answer the dialog.
    std::chrono::milliseconds dialog_limit = 5min;
    // How long a step without a dialog may take.
    std::chrono::milliseconds step_limit = 30s;
};

class Session {
public:
    // Creates the session, asks for monitors and starts it. Fails with one
    // of the kinds above, or a plain error for a broken exchange.
    static Result<std::unique_ptr<Session>> start(const Options& options);
    // Closes the session (the desktop stops sharing).
    ~Session();

    const std::vector<SharedStream>& streams() const;
    CursorMode cursor_mode() const;
    // The token for the next time; none when the desktop keeps no grant.
    const std::optional<std::string>& restore_token() const;
    // A new connection to the PipeWire remote that shows the shared nodes.
    Result<sys::Fd> open_pipewire_remote();
    // Whether `name` has an owner on the session bus the portal is on.
    Result<bool> bus_name_owned(const std::string& name);
    // Called once, on the bus thread, when the desktop ends the session
    // (its "stop sharing"); at once when that already happened. Replaces an
    // earlier handler.
    void on_closed(std::function<void()> handler);
    bool closed() const;

    struct Impl;

private:
    explicit Session(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The restore token kept in a file of its own (one line). A missing file
// gives none; one that holds no UUID (the only tokens the portal makes and
// takes) fails with kind kBadToken.
Result<std::optional<std::string>> load_restore_token(const std::filesystem::path& file);
// True for a UUID in its text form (8-4-4-4-12 hexadecimal digits).
bool is_uuid(std::string_view text);
// Replaces the file atomically, readable by the user alone; none removes it.
Result<void> save_restore_token(const std::filesystem::path& file, const std::optional<std::string>& token);

}  // namespace virodada::screencast
