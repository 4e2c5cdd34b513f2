// Displays named as the desktop names them: the maker and model of the
// monitor's EDID, GNOME's compositor's own name where the X server
// (XWayland) gives no EDID, the connector otherwise, and two monitors of
// one model told apart by place.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "displays/displays.hpp"
#include "displays/edid.hpp"
#include "platform/dbus/bus.hpp"
#include "testing/session_bus.hpp"
#include "testing/temp_dir.hpp"
#include "xtest/x_windows.hpp"

namespace fs = std::filesystem;
using namespace virodada;
using namespace virodada::displays;

namespace {

// An EDID base block: the header, the maker's PNP id and, where given, a
// monitor-name descriptor in the second of the four descriptor slots.
std::string edid(std::string_view maker, std::string_view model) {
    // Bytes not set below stay 0, the closing checksum among them. It does not balance the block,
    // so the cases that expect a name rely on parse_edid not verifying it.
    std::string b(128, '\0');
    const unsigned char header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    for (size_t i = 0; i < 8; ++i) b[i] = char(header[i]);
    // Three letters of five bits each, with A as 1, so maker needs at least three capitals. "DEL"
    // is 4, 5 and 12: 4096 + 160 + 12 = 4268, or 0x10AC.
    const unsigned id = (unsigned(maker[0] - 'A' + 1) << 10) | (unsigned(maker[1] - 'A' + 1) << 5) |
                        unsigned(maker[2] - 'A' + 1);
    // The high byte goes first: 0x10 and then 0xAC for "DEL".
    b[8] = char(id >> 8);
    b[9] = char(id & 0xFF);
    // The first slot a detailed timing (a pixel clock that is not 0).
    b[54] = 0x56;
    b[55] = 0x5E;
    if (!model.empty()) {
        // Slots are 18 bytes long and start at 54, so the second covers 72 to 89. Its first three
        // bytes stay 0, which sets a descriptor apart from a timing; the tag is at offset 3 and
        // the text at offset 5.
        b[75] = char(0xFC);
        std::string text(model.substr(0, 13));
        // A text shorter than 13 characters ends in a newline and is padded with spaces: "DELL
        // U2720Q" has 11, so it gets one of each. A text of exactly 13 has no terminator, which
        // the "SAMSUNG C27F3" case relies on.
        if (text.size() < 13) text += '\n';
        while (text.size() < 13) text += ' ';
        for (size_t i = 0; i < 13; ++i) b[77 + i] = text[i];
    }
    return b;
}

// A few lines of hwdata's table as it is written.
fs::path pnp_table(const vd_test::TempDir& dir) {
    fs::path p = dir.path() / "pnp.ids";
    // The unnamed stream closes at the end of this statement, so the rows are on disk before the
    // path is returned. The id and the maker's name are separated by a tab, and XYZ is absent on
    // purpose for the case that falls back to the id.
    std::ofstream(p) << "DEL\tDell Inc.\nGSM\tGoldstar Company Ltd\nSAM\tSamsung Electric Company\n";
    return p;
}

x11::Monitor monitor(std::string id, std::string connector, int x, int y, std::string edid_bytes = {}) {
    x11::Monitor m;
    m.id = std::move(id);
    m.name = std::move(connector);
    m.x = x;
    m.y = y;
    m.width = 1920;
    m.height = 1080;
    // Primary follows from the place, not from the order in a case's list: the monitor at 0,0 has
    // it. A case without a monitor there would leave the choice to from_raw.
    m.primary = m.x == 0 && m.y == 0;
    m.edid = std::move(edid_bytes);
    return m;
}

std::vector<std::string> labels(const std::vector<RawDisplay>& raw) {
    std::vector<std::string> out;
    // Goes through from_raw, so the labels come out primary first and then by id, whatever order
    // the monitors were given in.
    for (const Display& d : from_raw(raw)) out.push_back(d.label);
    return out;
}

// Expected text for the fixed 1920 by 1080 size that monitor() gives; a change of size there has
// to be made here too.
std::string label(std::string_view name, bool primary = false) {
    return fmt::format("Display \u00b7 {} \u00b7 1920\u00d71080{}", name, primary ? " \u00b7 primary" : "");
}

}  // namespace

TEST(DisplayNames, EdidMakerAndModel) {
    vd_test::TempDir dir;
    const fs::path table = pnp_table(dir);
    struct Case {
        const char* what;
        std::string bytes;
        fs::path table;
        std::optional<std::string> name;
    };
    // Only the first header byte differs from a good block, so the header alone must cause the
    // refusal.
    std::string bad_header = edid("DEL", "DELL U2720Q");
    bad_header[0] = 1;
    // A zero id unpacks to three zeros, and the letters start at 1.
    std::string bad_maker = edid("DEL", "X");
    bad_maker[8] = 0, bad_maker[9] = 0;
    // edid() writes no descriptor for an empty model, so the tag and text are set by hand in the
    // same slot.
    std::string odd_bytes = edid("DEL", "");
    odd_bytes[75] = char(0xFC);
    // The escape ends at L, which is no hex digit; a letter from A to F there would be read as
    // part of it. The text is 13 characters with the newline, so the copy leaves out the literal's
    // closing NUL. Dropping the 0x01 leaves "DELL U2720Q".
    const char odd[] = "DE\x01LL U2720Q\n";
    std::copy(odd, odd + 13, odd_bytes.begin() + 77);
    // A model that opens with the maker's first word, in whatever case, has that word respelled
    // from the table: "DELL U2720Q" with "Dell Inc." gives "Dell U2720Q". Otherwise the full maker
    // name goes in front. The short block is cut at 100 bytes, past the name descriptor's end at
    // 89, so it is refused for its length and not for a missing name.
    const Case cases[] = {
        {"the model carries the maker: spelled as the table does, once", edid("DEL", "DELL U2720Q"), table,
         "Dell U2720Q"},
        {"the model without the maker's word", edid("GSM", "LG ULTRAFINE"), table, "Goldstar Company Ltd LG ULTRAFINE"},
        {"thirteen characters fill the descriptor", edid("SAM", "SAMSUNG C27F3"), table, "Samsung C27F3"},
        {"no model descriptor: the maker", edid("SAM", ""), table, "Samsung Electric Company"},
        {"a maker the table lacks: its id", edid("XYZ", "Studio 27"), table, "XYZ Studio 27"},
        {"no table: the id", edid("DEL", "DELL U2720Q"), dir.path() / "missing", "DEL DELL U2720Q"},
        {"characters that cannot be shown are left out", odd_bytes, table, "Dell U2720Q"},
        {"not an EDID", bad_header, table, std::nullopt},
        {"a maker id that is not letters", bad_maker, table, std::nullopt},
        {"a short block", edid("DEL", "DELL U2720Q").substr(0, 100), table, std::nullopt},
        {"none", "", table, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto identity = parse_edid(c.bytes);
        // Fatal, and it compares presence on both sides, so *c.name below is read only when the
        // case has a name.
        ASSERT_EQ(identity.has_value(), c.name.has_value());
        if (identity) EXPECT_EQ(monitor_name(*identity, c.table), *c.name);
    }
}

TEST(DisplayNames, ByEdidThenDesktopThenConnectorAndApartByPlace) {
    vd_test::TempDir dir;
    const fs::path table = pnp_table(dir);
    const std::string dell = edid("DEL", "DELL U2720Q");
    using Given = std::optional<std::vector<platform::dbus::NamedMonitor>>;
    struct Case {
        const char* what;
        std::vector<x11::Monitor> monitors;
        // No value means the compositor gave no answer, which differs from an answer that lists
        // monitors at other places.
        Given desktop;
        std::vector<std::string> labels;  // primary first
        // Whether the compositor should be asked at all: one monitor without an EDID is enough,
        // while two Dells that both carry one need no question.
        bool desktop_asked;
    };
    // Equal names are told apart by coordinates, not by list order: the three Dells come as x
    // 3840, 0, 1920 and are numbered 1, 2, 3 from the left. Compositor names are matched by exact
    // place, so an entry at 2560 does not reach the monitor at 1920, which keeps XWAYLAND1. The
    // exception is one monitor on each side, where the name is taken although 10 is not 0.
    const Case cases[] = {
        {"one model side by side", {monitor("60", "DP-1", 0, 0, dell), monitor("61", "DP-2", 1920, 0, dell)},
         std::nullopt, {label("Dell U2720Q (left)", true), label("Dell U2720Q (right)")}, false},
        {"one model stacked", {monitor("61", "DP-2", 0, 1080, dell), monitor("60", "DP-1", 0, 0, dell)},
         std::nullopt, {label("Dell U2720Q (top)", true), label("Dell U2720Q (bottom)")}, false},
        {"three of one model, from the left",
         {monitor("62", "DP-3", 3840, 0, dell), monitor("60", "DP-1", 0, 0, dell), monitor("61", "DP-2", 1920, 0, dell)},
         std::nullopt, {label("Dell U2720Q (1)", true), label("Dell U2720Q (2)"), label("Dell U2720Q (3)")}, false},
        {"an output without EDID keeps its connector",
         {monitor("60", "eDP-1", 0, 0), monitor("61", "HDMI-1", 1920, 0, edid("GSM", "LG ULTRAFINE"))},
         std::nullopt, {label("eDP-1", true), label("Goldstar Company Ltd LG ULTRAFINE")}, true},
        {"XWayland: the compositor's names by place",
         {monitor("60", "XWAYLAND0", 1920, 0), monitor("61", "XWAYLAND1", 0, 0)},
         Given({{0, 0, "eDP-1", "Built-in display"}, {1920, 0, "DP-1", "Dell Inc. 27\""}}),
         {label("Built-in display", true), label("Dell Inc. 27\"")}, true},
        {"XWayland, two of one name: apart by place",
         {monitor("60", "XWAYLAND0", 0, 0), monitor("61", "XWAYLAND1", 1920, 0)},
         Given({{0, 0, "DP-1", "Dell Inc. 27\""}, {1920, 0, "DP-2", "Dell Inc. 27\""}}),
         {label("Dell Inc. 27\" (left)", true), label("Dell Inc. 27\" (right)")}, true},
        {"one display, one monitor of the compositor at another place (scaled layout)",
         {monitor("60", "XWAYLAND0", 0, 0)}, Given({{10, 0, "DP-1", "Dell Inc. 27\""}}),
         {label("Dell Inc. 27\"", true)}, true},
        {"the compositor names a place no display has", {monitor("60", "XWAYLAND0", 0, 0), monitor("61", "XWAYLAND1", 1920, 0)},
         Given({{0, 0, "DP-1", "Dell Inc. 27\""}, {2560, 0, "DP-2", "Samsung Electric Company 32\""}}),
         {label("Dell Inc. 27\"", true), label("XWAYLAND1")}, true},
        {"no compositor answers", {monitor("60", "XWAYLAND0", 0, 0)}, std::nullopt, {label("XWAYLAND0", true)}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool asked = false;
        // The compositor is passed as a callback so that asked records whether named() needed it.
        // The result keeps the input order, which the id check below relies on; sorting happens
        // later, in from_raw.
        auto raw = named(c.monitors, [&] { asked = true; return c.desktop; }, table);
        EXPECT_EQ(labels(raw), c.labels);
        EXPECT_EQ(asked, c.desktop_asked);
        // The ids stay what the settings keep.
        for (size_t i = 0; i < raw.size(); ++i) EXPECT_EQ(raw[i].id, c.monitors[i].id);
    }
}

namespace {

// The out signatures have to agree with the tuple that answer_current_state builds. A change to
// one needs the same change in the other.
constexpr const char* kMutterXml = R"xml(<node>
  <interface name="org.gnome.Mutter.DisplayConfig">
    <method name="GetCurrentState">
      <arg name="serial" direction="out" type="u" />
      <arg name="monitors" direction="out" type="a((ssss)a(siiddada{sv})a{sv})" />
      <arg name="logical_monitors" direction="out" type="a(iiduba(ssss)a{sv})" />
      <arg name="properties" direction="out" type="a{sv}" />
    </method>
  </interface>
</node>)xml";

// GNOME 43's compositor as it answers on the session bus: one laptop panel
// at the origin, whose display name is its built-in one, as the
// compositor's handler builds its reply (every monitor's modes and
// properties, one logical monitor each, the layout's properties).
void answer_current_state(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                          GDBusMethodInvocation* invocation, gpointer) {
    // Either return function of GDBus consumes the invocation, so it must be answered exactly
    // once; hence the return right after the error.
    if (std::string_view(method) != "GetCurrentState") {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        return;
    }
    // The reply is built from the inside out: ending a builder yields a floating value that the
    // enclosing container takes over, so nothing here needs an unref.
    GVariantBuilder monitors, modes, mode_props, props, logical, specs, layout;
    g_variant_builder_init(&monitors, G_VARIANT_TYPE("a((ssss)a(siiddada{sv})a{sv})"));
    g_variant_builder_init(&modes, G_VARIANT_TYPE("a(siiddada{sv})"));
    g_variant_builder_init(&mode_props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&mode_props, "{sv}", "is-current", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&mode_props, "{sv}", "is-preferred", g_variant_new_boolean(TRUE));
    const double scales[] = {1.0, 1.25, 1.5};
    // An @ in the format takes a finished GVariant in place of loose parts. The arguments are
    // variadic and unchecked by the compiler, so 60.0 and 1.0 must stay doubles and the sizes
    // plain ints.
    g_variant_builder_add(&modes, "(siidd@ad@a{sv})", "1280x720@60.000", 1280, 720, 60.0, 1.0,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_DOUBLE, scales, 3, sizeof(double)),
                          g_variant_builder_end(&mode_props));
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "width-mm", g_variant_new_int32(344));
    g_variant_builder_add(&props, "{sv}", "height-mm", g_variant_new_int32(193));
    g_variant_builder_add(&props, "{sv}", "is-builtin", g_variant_new_boolean(TRUE));
    // The text the test expects back as display_name, and later in the label.
    g_variant_builder_add(&props, "{sv}", "display-name", g_variant_new_string("Built-in display"));
    g_variant_builder_add(&monitors, "((ssss)@a(siiddada{sv})@a{sv})", "eDP-1", "BOE", "0x0a1c", "0x00000000",
                          g_variant_builder_end(&modes), g_variant_builder_end(&props));
    g_variant_builder_init(&logical, G_VARIANT_TYPE("a(iiduba(ssss)a{sv})"));
    g_variant_builder_init(&specs, G_VARIANT_TYPE("a(ssss)"));
    // The same four strings as in the monitors entry. The place is given only in the logical
    // monitor and the display name only in the monitor, so this repeated group is what links the
    // two.
    g_variant_builder_add(&specs, "(ssss)", "eDP-1", "BOE", "0x0a1c", "0x00000000");
    // Here a(ssss) without an @ takes the builder itself and ends it, so specs must not be ended
    // separately. The first two numbers are the place, 0,0.
    g_variant_builder_add(&logical, "(iiduba(ssss)@a{sv})", 0, 0, 1.0, 0u, TRUE, &specs,
                          g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
    g_variant_builder_init(&layout, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&layout, "{sv}", "layout-mode", g_variant_new_uint32(1));
    g_variant_builder_add(&layout, "{sv}", "supports-changing-layout-mode", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&layout, "{sv}", "global-scale-required", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&layout, "{sv}", "legacy-ui-scaling-factor", g_variant_new_int32(1));
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@a((ssss)a(siiddada{sv})a{sv})@a(iiduba(ssss)a{sv})@a{sv})", 1u,
                                  g_variant_builder_end(&monitors), g_variant_builder_end(&logical),
                                  g_variant_builder_end(&layout)));
}

// The compositor's object and name on the test's bus.
std::unique_ptr<platform::dbus::Bus> serve_mutter() {
    // The setup registers the object first and requests the name last, so a client that sees the
    // name owned finds the object already there. A failed step returns its GError as the result's
    // error.
    auto bus = platform::dbus::Bus::open("test.mutter", [](GDBusConnection* c) -> Result<void> {
        GError* error = nullptr;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kMutterXml, &error);
        if (!node) return std::unexpected(platform::dbus::from_gerror(error));
        static const GDBusInterfaceVTable vtable = {answer_current_state, nullptr, nullptr, {}};
        guint id = g_dbus_connection_register_object(c, "/org/gnome/Mutter/DisplayConfig", node->interfaces[0],
                                                     &vtable, nullptr, nullptr, &error);
        // The registration holds its own reference to the interface description, so the node can
        // go now. Releasing it before the check on id covers the failure path as well.
        g_dbus_node_info_unref(node);
        if (!id) return std::unexpected(platform::dbus::from_gerror(error));
        // A blocking call with a limit of five seconds, so the bus daemon has answered the request
        // before the setup returns.
        GVariant* owned = g_dbus_connection_call_sync(
            c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.gnome.Mutter.DisplayConfig", 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!owned) return std::unexpected(platform::dbus::from_gerror(error));
        g_variant_unref(owned);
        return {};
    });
    // The streamed bus.error() is evaluated only when the check fails, so it is not read from a
    // good result. The null returned after a failure is caught by the caller's ASSERT.
    EXPECT_TRUE(bus) << bus.error().to_string();
    return bus ? std::move(*bus) : nullptr;
}

}  // namespace

TEST(DisplayNames, GnomeCompositorNamesTheXWaylandLikeScreen) {
    VD_REQUIRE_DISPLAY();
    // Set up before the first read(), so that the compositor is looked for on the test's own
    // session bus.
    vd_test::SessionBus session;
    // Nobody owns the compositor's name: the connector, asked of no one.
    auto before = read();
    ASSERT_TRUE(before) << before.error().to_string();
    ASSERT_EQ(before->size(), 1u);
    EXPECT_NE(before->front().label.find("\u00b7 screen \u00b7"), std::string::npos) << before->front().label;

    auto mutter = serve_mutter();
    ASSERT_TRUE(mutter);
    auto given = platform::dbus::mutter_monitors(kDesktopAnswerMs);
    ASSERT_TRUE(given) << given.error().to_string();
    // Two layers to open: the Result says whether the call worked, the optional inside it whether
    // a compositor answered.
    ASSERT_TRUE(given->has_value());
    ASSERT_EQ((*given)->size(), 1u);
    EXPECT_EQ((*given)->front().connector, "eDP-1");
    EXPECT_EQ((*given)->front().display_name, "Built-in display");

    // Xvfb's one output has no EDID, as XWayland's have none.
    auto after = read();
    // The same output now has another name, so read() must ask again on each call; a name kept
    // from the first read would still say screen.
    ASSERT_TRUE(after) << after.error().to_string();
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ(after->front().label, fmt::format("Display \u00b7 Built-in display \u00b7 {}\u00d7{} \u00b7 primary",
                                                int(after->front().width), int(after->front().height)));
    // Ends the service while session still exists: session was declared first, so it is destroyed
    // last. The callback is empty because the test has nothing of its own to undo.
    mutter->stop([](GDBusConnection*) {});
}
