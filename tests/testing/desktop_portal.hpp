#pragma once
// A Wayland desktop's screen-sharing portal for one test: a private session
// bus of our own configuration, the real xdg-desktop-portal frontend on it,
// and a small backend of the tests' own (portal_backend.py) that answers
// the frontend as a desktop's backend does: grant the monitors it is given,
// refuse, cancel, or hold its dialog open; it can end the shared sessions
// later, as a desktop's "stop sharing" does. While the rig lives, this
// process's session bus is the rig's, so a client in the test reaches it.
//
// The frontend itself connects to PipeWire when a client opens the shared
// remote; point it at a PipeWire rig with `Options::frontend_env`.
//
// Start the rig on a thread that outlives it (the test's own): its programs
// are killed when the thread that started them ends.

#include <array>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sys/child.hpp"
#include "testing/temp_dir.hpp"

struct _GDBusConnection;

namespace vd_test {

class DesktopPortal {
public:
    // One shared stream. With the "vdtest" desktop the answer holds
    // `position` and `size` as given; the other desktops say what their own
    // backend says of an output at `place` (the desktop's logical
    // x, y, width, height) whose mode or buffer has `pixels`.
    struct Stream {
        uint32_t node_id = 0;
        std::optional<std::pair<int32_t, int32_t>> position;
        std::optional<std::pair<int32_t, int32_t>> size;
        std::optional<std::array<int32_t, 4>> place;
        std::optional<std::pair<int32_t, int32_t>> pixels;
        std::string kind = "monitor";  // "monitor", "workspace" (KDE) or "virtual" (KDE)
    };
    struct Options {
        // False: no frontend runs, the bus has no portal at all.
        bool frontend = true;
        // False: the frontend runs without a screen-sharing backend.
        bool screencast = true;
        // True: the backend has a file chooser too, answering `chooser`.
        bool file_chooser = false;
        // Whose answers: "vdtest", "gnome", "kde" or "wlroots" (see portal_backend.py).
        std::string desktop = "vdtest";
        // "grant", "refuse", "cancel", "hold" or "fail" (the backend fails).
        std::string answer = "grant";
        // The file chooser's answer: "choose" (the `chosen` URIs), "cancel",
        // "other" (2: ended some other way), "fail" (the backend's call
        // fails) or "hold" (open until the request is withdrawn).
        std::string chooser = "choose";
        std::vector<std::string> chosen;
        std::vector<Stream> streams;
        // The cursor modes offered; none: the desktop's own.
        std::optional<uint32_t> cursor_modes;
        // "NAME=value" (or "NAME" to remove) for the frontend's environment.
        std::vector<std::string> frontend_env;
        // Where the bus listens (a session's is $XDG_RUNTIME_DIR/bus); none:
        // the rig's own folder.
        std::optional<std::filesystem::path> bus_socket;
    };

    explicit DesktopPortal(Options options);
    ~DesktopPortal();
    DesktopPortal(const DesktopPortal&) = delete;
    DesktopPortal& operator=(const DesktopPortal&) = delete;

    bool ok() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }
    const std::string& bus_address() const { return bus_address_; }
    // What a client child needs to reach this desktop: its bus, a Wayland
    // session type.
    std::vector<virodada::sys::EnvChange> client_env() const;

    // The answer of the next dialogs.
    void set_answer(const std::string& answer);
    // The file chooser's next answer, and the URIs it gives when it chooses.
    void set_chooser(const std::string& answer, std::vector<std::string> chosen = {});
    // What the next starts share (a restored choice too).
    void set_streams(std::vector<Stream> streams);
    // Every call the backend received, in order ({"call": …, "options": …}).
    std::vector<nlohmann::json> calls() const;
    std::vector<nlohmann::json> calls_of(const std::string& name) const;
    // Ends every open shared session from the desktop's side; how many.
    virodada::Result<uint32_t> end_sessions() const;
    // The frontend's and the backend's output, for a failing test's message.
    std::string logs() const;

private:
    virodada::Result<void> start();
    void write_config() const;

    Options options_;
    TempDir dir_;
    std::string bus_address_;
    std::optional<ScopedEnv> bus_env_;
    virodada::sys::Child bus_, backend_, frontend_;
    _GDBusConnection* control_ = nullptr;  // the test's own connection to the rig's bus
    std::string failure_;
};

}  // namespace vd_test
