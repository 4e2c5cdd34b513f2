/*
 * Asks mutter over a short-lived private connection for its current state and turns the reply into
 * one entry per logical monitor. The reply is walked twice: the physical monitors give a map from
 * connector to display name, then the logical monitors give the positions and look their names up
 * in that map. No bus or no owner of the name gives an empty optional, while a failed call is
 * passed on as an error.
 */
#include "platform/dbus/display_config.hpp"

#include <map>

#include "platform/dbus/bus.hpp"

namespace virodada::platform::dbus {

namespace {

constexpr const char* kName = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kPath = "/org/gnome/Mutter/DisplayConfig";

std::string text(GVariant* v) { return g_variant_get_string(v, nullptr); }

}  // namespace

Result<std::optional<std::vector<NamedMonitor>>> mutter_monitors(int timeout_ms) {
    // No session bus (a take started headless): no compositor to ask.
    if (!session_address()) return std::optional<std::vector<NamedMonitor>>{};
    auto bus = TRY(Bus::open("virodada.displays.bus", [](GDBusConnection*) -> Result<void> { return {}; }));
    // Stops the bus on each return below, TRY's early ones included. Declared after `bus`, it is
    // destroyed first, while the connection still exists.
    struct Stop {
        Bus& b;
        ~Stop() { b.stop([](GDBusConnection*) {}); }
    } stop{*bus};
    if (!TRY(bus->name_has_owner(kName, timeout_ms))) return std::optional<std::vector<NamedMonitor>>{};
    VariantPtr reply = TRY_CTX(bus->call(kName, kPath, kName, "GetCurrentState", nullptr,
                                         "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})", timeout_ms),
                               "ask GNOME's compositor for its monitors");

    // The display name of each monitor, by connector.
    std::map<std::string, std::string> names;
    VariantPtr monitors(g_variant_get_child_value(reply.get(), 1));
    for (gsize i = 0, n = g_variant_n_children(monitors.get()); i < n; ++i) {
        VariantPtr monitor(g_variant_get_child_value(monitors.get(), i));
        VariantPtr spec(g_variant_get_child_value(monitor.get(), 0));
        VariantPtr connector(g_variant_get_child_value(spec.get(), 0));
        VariantPtr props(g_variant_get_child_value(monitor.get(), 2));
        const char* name = nullptr;
        // `&s` makes `name` point into `props`, so it is copied into the map before `props` goes.
        if (g_variant_lookup(props.get(), "display-name", "&s", &name) && name && *name)
            names[text(connector.get())] = name;
    }

    std::vector<NamedMonitor> out;
    VariantPtr logical(g_variant_get_child_value(reply.get(), 2));
    for (gsize i = 0, n = g_variant_n_children(logical.get()); i < n; ++i) {
        VariantPtr lm(g_variant_get_child_value(logical.get(), i));
        NamedMonitor m;
        VariantPtr x(g_variant_get_child_value(lm.get(), 0));
        VariantPtr y(g_variant_get_child_value(lm.get(), 1));
        m.x = g_variant_get_int32(x.get());
        m.y = g_variant_get_int32(y.get());
        VariantPtr specs(g_variant_get_child_value(lm.get(), 5));
        // Without a physical monitor there is no connector to report; mirrored monitors appear
        // under the first one only.
        if (g_variant_n_children(specs.get()) == 0) continue;
        VariantPtr spec(g_variant_get_child_value(specs.get(), 0));
        VariantPtr connector(g_variant_get_child_value(spec.get(), 0));
        m.connector = text(connector.get());
        // A connector missing from the map keeps an empty display name.
        if (auto it = names.find(m.connector); it != names.end()) m.display_name = it->second;
        out.push_back(std::move(m));
    }
    return std::optional<std::vector<NamedMonitor>>(std::move(out));
}

}  // namespace virodada::platform::dbus
