#pragma once
// The tray item of the window application on a StatusNotifierItem host: the
// camera icon, its tooltip, a left click that shows or hides the panel, and
// the menu "Open last recording" / "Quit Virodada". Desktops without a host
// (a plain GNOME) have no item, and the application then keeps its panel on
// screen.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "config/watch.hpp"
#include "tray/presence.hpp"

namespace virodada::platform::dbus {
class StatusItem;
class WatcherWatch;
}  // namespace virodada::platform::dbus

namespace virodada::tray::linux {

// The session's recording and paused flags, read only.
struct SessionFlags {
    std::shared_ptr<const std::atomic<bool>> recording, paused;
};

inline constexpr const char* kOpenLastLabel = "Open last recording";
inline constexpr const char* kQuitLabel = "Quit Virodada";

class Tray {
public:
    static Result<Tray> spawn(SessionFlags flags, Presence presence);
    Tray(Tray&&) noexcept;
    Tray& operator=(Tray&&) noexcept;
    ~Tray();

    // Once per frame: the icon and tooltip follow the session, "Open last
    // recording" is enabled while the last recording exists, a click is
    // handed to the presence (dropped while recording) and the menu's
    // choices are carried out. Fails when a chosen entry failed, for the
    // window to say.
    Result<void> update();

    const std::string& bus_name() const;

private:
    Tray() = default;
    std::unique_ptr<platform::dbus::StatusItem> item_;
    SessionFlags flags_;
    Presence presence_;
    // The settings file, read again only when it changed.
    std::unique_ptr<config::Watch> settings_;
    bool shown_recording_ = false, shown_paused_ = false;
};

// Keeps the item while a watcher runs. A failure to create it is printed once
// for each distinct error ("virodada: tray item: …"), and creation is
// tried again only when a watcher takes its name on the bus, not every frame.
// An item whose watcher went away is dropped; it returns with the watcher.
class Keeper {
public:
    using Report = std::function<void(const std::string& line)>;
    explicit Keeper(Report report = {});
    ~Keeper();

    // Every frame while the tray is wanted, before the item's update: the
    // item, or none.
    Tray* ensure(const SessionFlags& flags, const Presence& presence);
    Tray* get() { return tray_ ? &*tray_ : nullptr; }
    // The tray is no longer wanted.
    void remove() { tray_.reset(); }
    // Whether the desktop shows tray icons: a watcher owns its name on the
    // session bus (false without a bus). Starts following the watcher when
    // nothing did yet.
    bool host_present();

private:
    void follow_watcher();

    Report report_;
    std::unique_ptr<platform::dbus::WatcherWatch> watch_;
    bool watch_failed_ = false;
    bool tried_ = false;
    std::string last_reported_;
    std::optional<Tray> tray_;
};

}  // namespace virodada::tray::linux
