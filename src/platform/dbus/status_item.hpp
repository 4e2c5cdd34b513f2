#pragma once
// A tray item on the session bus: a StatusNotifierItem with its menu as a
// com.canonical.dbusmenu object, registered with the desktop's
// StatusNotifierWatcher. The bus is served on a thread of its own, so a host
// reading the item never waits for the application's frame; clicks and menu
// choices wait in the item until the frame takes them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace virodada::platform::dbus {

// Straight-alpha RGBA pixels, rows top first.
struct Pixmap {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

struct MenuEntry {
    std::string label;
    bool enabled = true;
};

struct ItemContent {
    std::string id;       // stable, for the host's own settings
    std::string title;    // the program's name
    std::string tooltip;
    Pixmap icon;
    std::vector<MenuEntry> menu;
};

// A left click on the icon: where the pointer was, in screen pixels.
struct Activation {
    int x = 0, y = 0;
};

class StatusItem {
public:
    // Connects to the session bus, exports the item and its menu and
    // registers them with the watcher. Fails when there is no session bus or
    // no watcher, or the watcher refuses the item.
    static Result<std::unique_ptr<StatusItem>> create(const ItemContent& content);
    ~StatusItem();
    StatusItem(const StatusItem&) = delete;
    StatusItem& operator=(const StatusItem&) = delete;

    // The item's name on the bus.
    const std::string& bus_name() const;

    // Changes tell the host at once; a host that has gone is no failure.
    void set_icon(const Pixmap& icon);
    void set_tooltip(const std::string& text);
    void set_enabled(size_t entry, bool enabled);

    // The last click since the previous call, if any.
    std::optional<Activation> take_activation();
    // The menu entries chosen since the previous call, in order.
    std::vector<size_t> take_menu_choices();

    struct Impl;

private:
    explicit StatusItem(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Follows whether a StatusNotifierWatcher owns its name on the session bus.
class WatcherWatch {
public:
    static Result<std::unique_ptr<WatcherWatch>> start();
    ~WatcherWatch();
    WatcherWatch(const WatcherWatch&) = delete;
    WatcherWatch& operator=(const WatcherWatch&) = delete;

    bool present() const;
    // Whether a watcher took the name since the previous call.
    bool take_appeared();

    struct Impl;

private:
    explicit WatcherWatch(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace virodada::platform::dbus
