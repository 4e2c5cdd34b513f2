/*
 * Brings up a D-Bus session bus, a Python backend and the portal frontend as child processes, all
 * working out of one temporary folder. The constructor runs start(), which starts them in that
 * order and waits until each can be reached before going on, since the later ones depend on the
 * earlier. Tests then steer the backend through backend.json, which the setters rewrite, and read
 * back what it was asked from calls.jsonl. A separate connection, control_, checks who owns a bus
 * name and asks the backend to end its sessions.
 */
#include "testing/desktop_portal.hpp"

#include <gio/gio.h>

#include <chrono>
#include <sstream>

#include "testing/child_process.hpp"
#include "testing/session_bus.hpp"
#include "testing/wait.hpp"

namespace vd_test {

namespace {

using namespace std::chrono_literals;
using virodada::sys::EnvChange;
using virodada::sys::Stdio;

// How a desktop's portal backend is installed and named: its bus name, its
// .portal file's name and UseIn, the session's XDG_CURRENT_DESKTOP (which the
// frontend alone reads), and the names its compositor owns on the bus.
struct Installed {
    const char* bus_name;
    const char* portal_file;
    const char* use_in;
    const char* current_desktop;
    std::vector<std::string> compositor_names;
};

// GNOME as Debian 12 has it: xdg-desktop-portal-gnome 43 installs gnome.portal
// (UseIn=gnome) and takes its own name; mutter 43 in gnome-shell owns its
// screen-cast and display-config services, and the backend offers screen
// casting only while the screen-cast service is there. The others share
// one made-up name.
Installed installed_for(const std::string& desktop) {
    // Only "gnome" has names of its own here. "kde" and "wlroots" fall through to the vdtest names
    // below and differ only by the "desktop" value that write_config() hands to the backend.
    if (desktop == "gnome") {
        return {"org.freedesktop.impl.portal.desktop.gnome", "gnome", "gnome", "GNOME",
                {"org.gnome.Mutter.ScreenCast", "org.gnome.Mutter.DisplayConfig"}};
    }
    return {"org.freedesktop.impl.portal.desktop.vdtest", "vdtest", "vdtest", "vdtest", {}};
}
constexpr auto kStartLimit = 60s;  // a busy machine starts python and the frontend slowly

// The rig's programs are killed when the test's thread that started them
// ends, even when the test dies without its destructors; what the bus
// starts on demand ends with the bus.
std::vector<std::string> dying_with_test(std::vector<std::string> argv) {
    // setpriv sets the death signal and then becomes the program itself, so the child's pid is the
    // program's and kill_and_reap() reaches it directly. The "--" ends setpriv's own options, so
    // that one such as --config-file goes to the program.
    argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "KILL", "--"});
    return argv;
}

// Asking the bus about a name does not start its service. A failed call, or no reply within 2
// seconds, counts as not owned, so a waiting loop simply asks again.
bool name_owned(GDBusConnection* c, const char* name) {
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!r) return false;
    // The "b" format writes a gboolean, which is as wide as an int, so a C++ bool would be too
    // small a target.
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
}

}  // namespace

DesktopPortal::DesktopPortal(Options options) : options_(std::move(options)) {
    // A failed start does not throw: the object is still built, ok() turns false, and the
    // destructor cleans up whatever did start. The logs are copied into the message at this point.
    if (auto started = start(); !started) failure_ = fmt::format("{:#}\n{}", started.error(), logs());
}

DesktopPortal::~DesktopPortal() {
    frontend_.kill_and_reap();
    backend_.kill_and_reap();
    // Null when start() gave up before connecting. Closing does not drop our reference, hence the
    // unref, and the bus is still running at this point to take the close.
    if (control_) {
        g_dbus_connection_close_sync(control_, nullptr, nullptr);
        g_object_unref(control_);
    }
    bus_.kill_and_reap();
}

void DesktopPortal::write_config() const {
    nlohmann::json streams = nlohmann::json::array();
    for (const Stream& s : options_.streams) {
        nlohmann::json j{{"node_id", s.node_id}};
        // An unset field gets no key at all, so the backend can tell it from zero: a position of
        // 0,0 is written as [0,0], while an unset one is absent.
        if (s.position) j["position"] = {s.position->first, s.position->second};
        if (s.size) j["size"] = {s.size->first, s.size->second};
        if (s.place) j["place"] = *s.place;
        if (s.pixels) j["pixels"] = {s.pixels->first, s.pixels->second};
        j["kind"] = s.kind;
        streams.push_back(j);
    }
    const Installed installed = installed_for(options_.desktop);
    nlohmann::json config{{"bus_name", installed.bus_name},
                          {"compositor_names", installed.compositor_names},
                          {"log", (dir_ / "calls.jsonl").string()},
                          {"desktop", options_.desktop},
                          {"answer", options_.answer},
                          {"chooser", options_.chooser},
                          {"chosen", options_.chosen},
                          {"streams", streams}};
    if (options_.cursor_modes) config["cursor_modes"] = *options_.cursor_modes;
    // The backend may read at any moment. Renaming within one folder replaces the old file in a
    // single step, so a reader finds either the whole old configuration or the whole new one.
    write_file(dir_ / "backend.json.new", config.dump());
    fs::rename(dir_ / "backend.json.new", dir_ / "backend.json");
}

void DesktopPortal::set_answer(const std::string& answer) {
    // options_ holds the full state and the file is written anew from it, so changing one setting
    // carries the others over.
    options_.answer = answer;
    write_config();
}

void DesktopPortal::set_chooser(const std::string& answer, std::vector<std::string> chosen) {
    options_.chooser = answer;
    // Leaving out `chosen` clears the URIs of an earlier call.
    options_.chosen = std::move(chosen);
    write_config();
}

void DesktopPortal::set_streams(std::vector<Stream> streams) {
    options_.streams = std::move(streams);
    write_config();
}

virodada::Result<void> DesktopPortal::start() {
    // The bus: nothing is started on demand but the permission store, where
    // the frontend keeps what a restore token stands for.
    fs::create_directories(dir_ / "services");
    fs::create_directories(dir_ / "portals");
    fs::create_directories(dir_ / "data");
    write_file(dir_ / "services" / "org.freedesktop.impl.portal.PermissionStore.service",
               "[D-BUS Service]\nName=org.freedesktop.impl.portal.PermissionStore\n"
               "Exec=/usr/libexec/xdg-permission-store\n");
    // The only service folder is the rig's, so the host's service files play no part. The policy
    // lets a client own any name, which the backend and the frontend need in order to take theirs.
    write_file(dir_ / "bus.conf",
               fmt::format("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n  <type>session</type>\n  <listen>unix:path={}</listen>\n"
                           "  <auth>EXTERNAL</auth>\n  <servicedir>{}</servicedir>\n"
                           "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n",
                           options_.bus_socket.value_or(dir_ / "bus").string(), (dir_ / "services").string()));
    // --nofork keeps the daemon as our direct child, and the address goes to the pipe read below.
    // The permission store inherits its environment from the bus, so XDG_DATA_HOME set here keeps
    // its data in the rig's folder.
    bus_ = TRY_CTX(virodada::sys::Child::start(dying_with_test({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(),
                                                 "--nofork", "--print-address=1"}),
                                {.in = Stdio::null(),
                                 .out = Stdio::pipe(),
                                 .err = Stdio::file(dir_ / "bus.log"),
                                 .env = {{"XDG_DATA_HOME", (dir_ / "data").string()}}}),
                   "start dbus-daemon");
    auto address = printed_address(bus_, kStartLimit);
    if (!address) return virodada::fail("dbus-daemon printed no address");
    bus_address_ = std::move(*address);
    bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_address_);
    GError* error = nullptr;
    // A connection of its own, not GLib's shared one, so closing it disturbs no other user in this
    // process. The message-bus flag makes GLib send the opening Hello, without which the bus
    // refuses other calls.
    control_ = g_dbus_connection_new_for_address_sync(
        bus_address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!control_) {
        std::string text = error ? error->message : "unknown";
        if (error) g_error_free(error);
        return virodada::failf("connect to the test bus: {}", text);
    }
    // With TRUE, GLib would end the whole test process by SIGTERM once the bus went away.
    g_dbus_connection_set_exit_on_close(control_, FALSE);

    std::vector<EnvChange> bus_env{{"DBUS_SESSION_BUS_ADDRESS", bus_address_},
                                   {"XDG_DATA_HOME", (dir_ / "data").string()}};
    const Installed installed = installed_for(options_.desktop);
    if (options_.screencast || options_.file_chooser) {
        write_config();
        backend_ = TRY_CTX(virodada::sys::Child::start(dying_with_test({"/usr/bin/python3", VD_PORTAL_BACKEND, (dir_ / "backend.json").string()}),
                                        {.in = Stdio::null(),
                                         .out = Stdio::file(dir_ / "backend.log"),
                                         .err = Stdio::as_stdout(),
                                         .env = bus_env}),
                           "start the test portal backend");
        // The bus has no service file for this name and cannot start the backend on demand, so it
        // must be there before the frontend looks for it.
        if (!wait_until([&] { return name_owned(control_, installed.bus_name); }, kStartLimit)) {
            return virodada::fail("the test portal backend did not take its bus name");
        }
        // Each entry ends in a semicolon, so with both options set the two names simply follow one
        // another as a list.
        std::string interfaces;
        if (options_.screencast) interfaces += "org.freedesktop.impl.portal.ScreenCast;";
        if (options_.file_chooser) interfaces += "org.freedesktop.impl.portal.FileChooser;";
        write_file(dir_ / "portals" / (std::string(installed.portal_file) + ".portal"),
                   fmt::format("[portal]\nDBusName={}\nInterfaces={}\nUseIn={}\n", installed.bus_name, interfaces,
                               installed.use_in));
    }
    // Without a frontend the rig counts as started here, though the backend may already be running
    // on the bus.
    if (!options_.frontend) return {};
    std::vector<EnvChange> env = bus_env;
    env.push_back({"XDG_CURRENT_DESKTOP", installed.current_desktop});
    // Makes the frontend look for .portal files in the rig's folder instead of the system's. With
    // neither backend option set the folder is empty and it finds no backend.
    env.push_back({"XDG_DESKTOP_PORTAL_DIR", (dir_ / "portals").string()});
    for (EnvChange& e : env_changes(options_.frontend_env)) env.push_back(std::move(e));
    frontend_ = TRY_CTX(virodada::sys::Child::start(dying_with_test({"/usr/libexec/xdg-desktop-portal", "--verbose"}),
                                     {.in = Stdio::null(),
                                      .out = Stdio::file(dir_ / "frontend.log"),
                                      .err = Stdio::as_stdout(),
                                      .env = env}),
                        "start xdg-desktop-portal");
    if (!wait_until([&] { return name_owned(control_, "org.freedesktop.portal.Desktop"); }, kStartLimit)) {
        return virodada::fail("xdg-desktop-portal did not take its bus name");
    }
    return {};
}

std::vector<EnvChange> DesktopPortal::client_env() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", bus_address_}, {"XDG_SESSION_TYPE", "wayland"}};
}

std::vector<nlohmann::json> DesktopPortal::calls() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(dir_ / "calls.jsonl"));
    for (std::string line; std::getline(in, line);) {
        // Parsing without exceptions lets a line that is not whole JSON, such as one still being
        // written, be skipped instead of failing the test.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

std::vector<nlohmann::json> DesktopPortal::calls_of(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (auto& j : calls()) {
        if (j.value("call", "") == name) out.push_back(j);
    }
    return out;
}

virodada::Result<uint32_t> DesktopPortal::end_sessions() const {
    GError* error = nullptr;
    // Goes straight to the backend by its bus name, past the frontend, on an interface made for
    // the tests. It needs a rig that started, with its backend. A reply not of type (u) comes back
    // as an error too.
    GVariant* r = g_dbus_connection_call_sync(control_, installed_for(options_.desktop).bus_name,
                                              "/org/freedesktop/portal/desktop",
                                              "org.virodada.TestPortal", "EndSessions", nullptr, G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
    if (!r) {
        std::string text = error ? error->message : "unknown";
        if (error) g_error_free(error);
        return virodada::failf("end the shared sessions: {}", text);
    }
    uint32_t n = 0;
    g_variant_get(r, "(u)", &n);
    g_variant_unref(r);
    return n;
}

std::string DesktopPortal::logs() const {
    return fmt::format("--- frontend\n{}\n--- backend\n{}\n--- calls\n{}\n--- bus\n{}", read_file(dir_ / "frontend.log"),
                       read_file(dir_ / "backend.log"), read_file(dir_ / "calls.jsonl"), read_file(dir_ / "bus.log"));
}

}  // namespace vd_test
