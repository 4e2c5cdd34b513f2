/*
 * Publishes a tray icon and its menu on the session bus, and watches whether a tray watcher is
 * there to take it. Two threads meet in the item's Impl: the bus thread reads the content to
 * answer hosts and records clicks and menu choices, while the owner's setters change the content
 * and its take functions drain the records, under one mutex. Setters change the state first and
 * signal after unlocking, so a host that asks again finds the new value. The watcher's presence
 * has its own connection and two atomics, fed by owner-change signals and one initial question.
 */
#include "platform/dbus/status_item.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/lines.hpp"
#include "platform/dbus/bus.hpp"

namespace virodada::platform::dbus {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kMenuPath = "/MenuBar";
constexpr int kCallTimeoutMs = 5000;

constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

// Pixmaps on the bus are ARGB32 in network byte order.
GVariant* pixmaps(const Pixmap& icon) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    // An empty icon, or one whose byte count does not fit its size, gives an empty array instead
    // of a read past the end. A 2 by 2 icon must have 16 bytes.
    if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == size_t(icon.width) * icon.height * 4) {
        std::vector<uint8_t> argb(icon.rgba.size());
        for (size_t i = 0; i < icon.rgba.size(); i += 4) {
            // Alpha moves from last to first and the colours shift up by one: the bytes 10 20 30
            // FF become FF 10 20 30. Writing single bytes gives network order on any machine.
            argb[i] = icon.rgba[i + 3];
            argb[i + 1] = icon.rgba[i];
            argb[i + 2] = icon.rgba[i + 1];
            argb[i + 3] = icon.rgba[i + 2];
        }
        // This copies the bytes, so `argb` may go out of scope before the variant is sent.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&list, "(ii@ay)", icon.width, icon.height, bytes);
    }
    return g_variant_builder_end(&list);
}

// Like `pixmaps`, this returns a floating reference, which the variant or call it is handed to
// takes over.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Keeps the bus names of several items in one process apart; the process id alone would make them
// collide.
std::atomic<unsigned> item_counter{0};

}  // namespace

// Menu ids: 0 is the root, entry i is id i + 1.
struct StatusItem::Impl {
    // Its thread calls back into this object through a raw pointer, so it has to be stopped before
    // the other members are destroyed.
    std::unique_ptr<Bus> bus;
    std::string name;
    // Zero means not registered, which lets the destructor clean up after a setup that got only
    // part of the way.
    guint item_registration = 0, menu_registration = 0;
    // Owned here. The interface descriptions used for the registrations are looked up inside it,
    // so it is released after the bus.
    GDBusNodeInfo* node = nullptr;

    std::mutex mutex;  // guards everything below; the bus thread reads it
    ItemContent content;
    // Sent with each layout and raised when an entry's enabled state changes.
    unsigned revision = 1;
    // One slot only: a second click before the owner looks replaces the first. Menu choices queue
    // up in `choices` instead.
    std::optional<Activation> activation;
    std::vector<size_t> choices;

    // The order matters: the objects are unregistered and the thread stopped while all members are
    // still alive, then the connection goes, then the introspection data. Without a bus, as when
    // opening it failed, only the last step applies.
    ~Impl() {
        if (bus) {
            bus->stop([this](GDBusConnection* c) {
                if (item_registration) g_dbus_connection_unregister_object(c, item_registration);
                if (menu_registration) g_dbus_connection_unregister_object(c, menu_registration);
            });
        }
        bus.reset();
        if (node) g_dbus_node_info_unref(node);
    }

    // Call this without the mutex held, as the setters do. A floating `args` is consumed, so the
    // caller must not release it.
    void emit(const char* path, const char* interface, const char* signal, GVariant* args = nullptr) {
        // A host that has gone is no failure.
        g_dbus_connection_emit_signal(bus->connection(), nullptr, path, interface, signal, args, nullptr);
    }

    // Under the mutex.
    GVariant* entry_properties(int id) {
        // The caller must have checked `id` with `known`, since the menu is indexed without a
        // further test. The result is floating.
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        if (id == 0) {
            g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
        } else {
            const auto& e = content.menu[size_t(id - 1)];
            g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(e.label.c_str()));
            g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(e.enabled));
            g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
        }
        return g_variant_builder_end(&props);
    }

    // The upper bound is inclusive because ids are shifted by one: with three entries, 0 to 3 are
    // valid and 4 is not. The sign is tested first, as a negative id would turn into a huge
    // size_t.
    bool known(int id) const { return id >= 0 && size_t(id) <= content.menu.size(); }

    // Needs the mutex and a known id. Only the root has children, so the recursion ends after one
    // level even when a negative depth asks for everything: layout(0, -1) calls layout(1, -2),
    // which finds no children. Depth 0 returns the entry alone.
    GVariant* layout(int id, int depth) {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        if (id == 0 && depth != 0) {
            for (size_t i = 0; i < content.menu.size(); ++i) {
                g_variant_builder_add(&children, "v", layout(int(i + 1), depth - 1));
            }
        }
        return g_variant_new("(i@a{sv}av)", id, entry_properties(id), &children);
    }

    // Needs the mutex, which `on_item_property` takes. The type of each value has to match the one
    // declared in the introspection XML for that property.
    GVariant* item_property(const char* name) {
        const std::string_view p = name;
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string(content.id.c_str());
        if (p == "Title") return g_variant_new_string(content.title.c_str());
        if (p == "Status") return g_variant_new_string("Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        if (p == "IconPixmap") return pixmaps(content.icon);
        if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
        // The tooltip text fills the title field of the structure; the icon name, the pixmaps and
        // the longer description stay empty.
        if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), content.tooltip.c_str(), "");
        // A left click activates; the menu opens on the other button.
        if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (p == "Menu") return g_variant_new_object_path(kMenuPath);
        return g_variant_new_string("");  // the icon, overlay and attention names and the movie
    }

    GVariant* menu_property(const char* name) {
        const std::string_view p = name;
        if (p == "Version") return g_variant_new_uint32(3);
        if (p == "TextDirection") return g_variant_new_string("ltr");
        if (p == "Status") return g_variant_new_string("normal");
        // Of the declared properties only IconThemePath gets here, and it is answered with an
        // empty list of strings.
        return g_variant_new_strv(nullptr, 0);
    }

    void choose(int id, const char* event) {
        // Turns a menu id back into an entry index, so a click on id 3 queues index 2. Other
        // events, the root and unknown ids are dropped. Needs the mutex.
        if (std::string_view(event) == "clicked" && id > 0 && known(id)) choices.push_back(size_t(id - 1));
    }

    // Holds the mutex for the whole call, so the revision and the layout in one reply belong
    // together. Each path must answer the invocation exactly once, because returning a value or an
    // error uses it up; hence the early returns after errors.
    void menu_call(const char* method, GVariant* params, GDBusMethodInvocation* invocation) {
        std::lock_guard lock(mutex);
        const std::string_view m = method;
        if (m == "GetLayout") {
            gint32 parent = 0, depth = -1;
            // The requested property names are skipped, so the reply carries the full set whatever
            // the host asked for.
            g_variant_get(params, "(ii^a&s)", &parent, &depth, nullptr);
            if (!known(parent)) {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                           "no such menu entry");
                return;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", revision,
                                                                            layout(parent, depth)));
        } else if (m == "GetGroupProperties") {
            GVariantIter* ids = nullptr;
            g_variant_get(params, "(ai^a&s)", &ids, nullptr);
            GVariantBuilder out;
            g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
            // An empty id list asks for everything, root included: two entries give ids 0, 1 and
            // 2. The loop over the requested ids then has nothing to do.
            const bool all = g_variant_iter_n_children(ids) == 0;
            gint32 id = 0;
            if (all) {
                for (size_t i = 0; i <= content.menu.size(); ++i) {
                    g_variant_builder_add(&out, "(i@a{sv})", int(i), entry_properties(int(i)));
                }
            }
            while (g_variant_iter_next(ids, "i", &id)) {
                // Unknown ids are left out of the reply and do not fail the call.
                if (known(id)) g_variant_builder_add(&out, "(i@a{sv})", id, entry_properties(id));
            }
            g_variant_iter_free(ids);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
        } else if (m == "GetProperty") {
            gint32 id = 0;
            const char* name = nullptr;
            g_variant_get(params, "(i&s)", &id, &name);
            GVariant* value = nullptr;
            if (known(id)) {
                // `entry_properties` returns a floating reference, which must be sunk before
                // VariantPtr owns and later releases it. The looked-up value has a reference of
                // its own and so outlives `props`.
                VariantPtr props(g_variant_ref_sink(entry_properties(id)));
                value = g_variant_lookup_value(props.get(), name, nullptr);
            }
            // An unknown id and an unknown property name end in the same error, as both leave
            // `value` null.
            if (!value) {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                           "no such menu property");
                return;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
            // The reply holds its own reference to the value, so the one from the lookup is given
            // back here.
            g_variant_unref(value);
        } else if (m == "Event") {
            gint32 id = 0;
            const char* event = nullptr;
            // The event's data and timestamp are not used. `event` points into `params`, which
            // stays alive during the call.
            g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
            // An event for an unknown id is ignored here and still answered with success; only
            // EventGroup reports such ids.
            choose(id, event);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (m == "EventGroup") {
            GVariantIter* events = nullptr;
            g_variant_get(params, "(a(isvu))", &events);
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            gint32 id = 0;
            const char* event = nullptr;
            GVariant* data = nullptr;
            guint32 stamp = 0;
            while (g_variant_iter_next(events, "(i&svu)", &id, &event, &data, &stamp)) {
                if (known(id)) {
                    choose(id, event);
                } else {
                    // With two entries, clicks on ids 1 and 9 queue index 0 and return 9 as the
                    // only error.
                    g_variant_builder_add(&errors, "i", id);
                }
                // Each pass hands out a new reference to the event's data, though nobody reads it;
                // without this release every event would leak one.
                g_variant_unref(data);
            }
            g_variant_iter_free(events);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
        } else if (m == "AboutToShow") {
            // The menu is never built on demand, and `set_enabled` announces its changes itself,
            // so a host need not fetch it again before showing it.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        } else if (m == "AboutToShowGroup") {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                                g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
        } else {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        }
    }

    // Takes the mutex only to store a click. Every method gets an empty reply, handled or not, so
    // the calling host is not left waiting for its timeout.
    void item_call(const char* method, GVariant* params, GDBusMethodInvocation* invocation) {
        if (std::string_view(method) == "Activate") {
            gint32 x = 0, y = 0;
            g_variant_get(params, "(ii)", &x, &y);
            std::lock_guard lock(mutex);
            activation = Activation{x, y};
        }
        // The other button, the context-menu request and scrolling do nothing:
        // the host shows the menu itself.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
};

namespace {

// `data` is the Impl given at registration. This one and `on_menu_call` do not lock, because the
// methods they forward to do so themselves and std::mutex cannot be locked twice by one thread.
void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                  GDBusMethodInvocation* invocation, gpointer data) {
    static_cast<StatusItem::Impl*>(data)->item_call(method, params, invocation);
}

void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                  GDBusMethodInvocation* invocation, gpointer data) {
    static_cast<StatusItem::Impl*>(data)->menu_call(method, params, invocation);
}

// The property readers expect the mutex to be held, so it is taken here, as in `on_menu_property`.
// GDBus takes over the returned value.
GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                           gpointer data) {
    auto* impl = static_cast<StatusItem::Impl*>(data);
    std::lock_guard lock(impl->mutex);
    return impl->item_property(name);
}

GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                           gpointer data) {
    auto* impl = static_cast<StatusItem::Impl*>(data);
    std::lock_guard lock(impl->mutex);
    return impl->menu_property(name);
}

// GDBus calls these from its C code: nothing may leave them.
constexpr char kTrayCall[] = "the tray item's D-Bus call";
// The third slot, for setting properties, stays null because the XML declares all of them
// read-only.
const GDBusInterfaceVTable kItemVTable = {Shielded<kTrayCall, on_item_call>::call,
                                          Shielded<kTrayCall, on_item_property>::call, nullptr, {}};
const GDBusInterfaceVTable kMenuVTable = {Shielded<kTrayCall, on_menu_call>::call,
                                          Shielded<kTrayCall, on_menu_property>::call, nullptr, {}};

}  // namespace

StatusItem::StatusItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StatusItem::~StatusItem() = default;

// Builds the item in the order others may come to see it: content, exported objects, bus name,
// registration with the watcher. A failure at any step returns early, and Impl's destructor undoes
// what was already done.
Result<std::unique_ptr<StatusItem>> StatusItem::create(const ItemContent& content) {
    auto impl = std::make_unique<Impl>();
    // Set before the bus opens, so no callback can find it empty. No lock is needed, as no other
    // thread knows the object yet.
    impl->content = content;
    // Process id 4242 gives "org.kde.StatusNotifierItem-4242-1" for its first item and a name
    // ending in "-2" for the next.
    impl->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++item_counter);
    impl->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // This pointer goes to the callbacks and stays valid when `impl` is moved into the StatusItem,
    // since the object itself does not move.
    Impl* self = impl.get();

    impl->bus = TRY(Bus::open("virodada-tray", [self](GDBusConnection* c) -> Result<void> {
        GError* error = nullptr;
        self->item_registration = g_dbus_connection_register_object(
            c, kItemPath, g_dbus_node_info_lookup_interface(self->node, kItemInterface), &kItemVTable, self, nullptr,
            &error);
        // An id of 0 is how GDBus reports failure, and only then is `error` set.
        if (!self->item_registration) return std::unexpected(from_gerror(error).add_context("export the tray item"));
        self->menu_registration = g_dbus_connection_register_object(
            c, kMenuPath, g_dbus_node_info_lookup_interface(self->node, kMenuInterface), &kMenuVTable, self, nullptr,
            &error);
        if (!self->menu_registration) return std::unexpected(from_gerror(error).add_context("export the tray menu"));
        return {};
    }));

    if (!TRY_CTX(impl->bus->name_has_owner(kWatcherName, kCallTimeoutMs), "ask for the tray watcher")) {
        return fail("no StatusNotifierWatcher on the session bus");
    }
    // The name is the item's address the watcher hands to the hosts.
    auto owned = TRY_CTX(impl->bus->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "RequestName", g_variant_new("(su)", impl->name.c_str(), 4u), "(u)",
                                         kCallTimeoutMs),
                         "own the name {}", impl->name);
    guint32 answer = 0;
    g_variant_get(owned.get(), "(u)", &answer);
    // The call can succeed and still not grant the name, so the answer is checked as well;
    // anything but 1 counts as a refusal.
    if (answer != 1) return failf("own the name {}: refused ({})", impl->name, answer);
    // Comes last because a host may read the item as soon as the watcher announces it, and by then
    // the objects and the name must be in place.
    TRY_CTX(impl->bus->call(kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                            g_variant_new("(s)", impl->name.c_str()), nullptr, kCallTimeoutMs),
            "register with the tray watcher");
    // The constructor is private, which rules out make_unique.
    return std::unique_ptr<StatusItem>(new StatusItem(std::move(impl)));
}

const std::string& StatusItem::bus_name() const { return impl_->name; }

// The signal carries no pixels; a host reads IconPixmap again to get them. Each call signals, even
// for the same icon, unlike `set_tooltip`.
void StatusItem::set_icon(const Pixmap& icon) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->content.icon = icon;
    }
    impl_->emit(kItemPath, kItemInterface, "NewIcon");
}

void StatusItem::set_tooltip(const std::string& text) {
    {
        std::lock_guard lock(impl_->mutex);
        // An unchanged text sends no signal, so this can be called repeatedly without making hosts
        // read the tooltip again.
        if (impl_->content.tooltip == text) return;
        impl_->content.tooltip = text;
    }
    impl_->emit(kItemPath, kItemInterface, "NewToolTip");
}

// Unlike the icon and tooltip signals, this one carries the new values. They are put together
// under the mutex, and the signal goes out after it is released.
void StatusItem::set_enabled(size_t entry, bool enabled) {
    GVariant* update = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        // An index past the end or an unchanged state does nothing: no signal and no new revision.
        if (entry >= impl_->content.menu.size() || impl_->content.menu[entry].enabled == enabled) return;
        impl_->content.menu[entry].enabled = enabled;
        ++impl_->revision;
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a(ia{sv})"));
        // Entry 0 is sent as id 1. The label and visibility go along with the changed state, and
        // the list of removed properties is empty.
        g_variant_builder_add(&props, "(i@a{sv})", int(entry + 1), impl_->entry_properties(int(entry + 1)));
        update = g_variant_new("(a(ia{sv})@a(ias))", &props, g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0));
    }
    impl_->emit(kMenuPath, kMenuInterface, "ItemsPropertiesUpdated", update);
}

// Reads and clears the slot in one locked step, so a click is handed out once and one arriving
// meanwhile waits for the next call.
std::optional<Activation> StatusItem::take_activation() {
    std::lock_guard lock(impl_->mutex);
    return std::exchange(impl_->activation, std::nullopt);
}

// Returns indices into the menu, not bus ids, and leaves an empty queue behind.
std::vector<size_t> StatusItem::take_menu_choices() {
    std::lock_guard lock(impl_->mutex);
    return std::exchange(impl_->choices, {});
}

// --- the watcher's presence ---

struct WatcherWatch::Impl {
    std::unique_ptr<Bus> bus;
    guint subscription = 0;
    // The bus thread writes both flags while the owner reads them, and as each stands alone,
    // atomics do without a mutex.
    std::atomic<bool> present{false};
    std::atomic<bool> appeared{false};

    // Unsubscribes and stops the thread before the flags go, because the callback writes to them
    // through a raw pointer.
    ~Impl() {
        if (bus) {
            bus->stop([this](GDBusConnection* c) {
                if (subscription) g_dbus_connection_signal_unsubscribe(c, subscription);
            });
        }
    }
};

namespace {

void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                      gpointer data) {
    auto* impl = static_cast<WatcherWatch::Impl*>(data);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    // An empty new owner means the name was given up. A handover from one watcher to another
    // leaves `present` true but sets `appeared` again, so the owner learns that a new watcher took
    // over.
    const bool owned = new_owner && *new_owner;
    impl->present = owned;
    if (owned) impl->appeared = true;
}

}  // namespace

WatcherWatch::WatcherWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WatcherWatch::~WatcherWatch() = default;

Result<std::unique_ptr<WatcherWatch>> WatcherWatch::start() {
    auto impl = std::make_unique<Impl>();
    Impl* self = impl.get();
    impl->bus = TRY(Bus::open("virodada-tray-watch", [self](GDBusConnection* c) -> Result<void> {
        // The watcher's name filters on the signal's first argument, so changes of other names do
        // not reach the callback.
        self->subscription = g_dbus_connection_signal_subscribe(
            c, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
            kWatcherName, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, self, nullptr);
        return {};
    }));
    // Asked after subscribing, so an arrival in between is seen one way or the other.
    if (TRY_CTX(impl->bus->name_has_owner(kWatcherName, kCallTimeoutMs), "ask for the tray watcher")) {
        // Sets only `present`: a watcher that was there from the start does not count as having
        // appeared.
        impl->present = true;
    }
    return std::unique_ptr<WatcherWatch>(new WatcherWatch(std::move(impl)));
}

bool WatcherWatch::present() const { return impl_->present; }
// Reading and clearing are one atomic step, so an arrival is reported once and none is lost
// between the two.
bool WatcherWatch::take_appeared() { return impl_->appeared.exchange(false); }

}  // namespace virodada::platform::dbus
