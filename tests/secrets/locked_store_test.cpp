// The stream key in a locked key store: a private bus that can start
// nothing (so no unlock prompt comes up, as when the user dismissed it) and
// a keyring daemon on it whose login collection is locked after the key
// was stored. Reading and saving say the store is locked. On the same bus
// with no keyring at all, there is no key store.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/sys/child.hpp"
#include "secrets/store.hpp"
#include "testing/session_bus.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace {

using namespace virodada;
using namespace std::chrono_literals;
using secrets::RedactedText;
namespace sys = virodada::sys;

// The session bus's own configuration, with an empty folder for the
// services it may start.
std::string bus_config(const std::filesystem::path& services) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
           "<servicedir>" + services.string() + "</servicedir>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
}

Result<sys::Output> bus_call(std::vector<std::string> args) {
    args.insert(args.begin(), {"dbus-send", "--session", "--print-reply"});
    return sys::run_to_completion(args, {.err = sys::Stdio::null()});
}

// A session bus that can start no service, its address.
std::optional<std::string> start_bus(const vd_test::TempDir& home, std::optional<sys::Child>& bus) {
    std::filesystem::create_directories(home / "no-services");
    vd_test::write_file(home / "bus.conf", bus_config(home / "no-services"));
    auto started = sys::Child::start({"dbus-daemon", "--config-file=" + (home / "bus.conf").string(), "--nofork",
                                      "--print-address=1"},
                                     {.in = sys::Stdio::null(), .out = sys::Stdio::pipe(), .err = sys::Stdio::null()});
    if (!started) return std::nullopt;
    bus.emplace(std::move(*started));
    return vd_test::printed_address(*bus, 20s);
}

TEST(LockedKeyStore, ReadingAndSavingSayTheStoreIsLocked) {
    vd_test::TempDir home;
    std::optional<sys::Child> bus;
    const auto address = start_bus(home, bus);
    ASSERT_TRUE(address) << "no session bus";
    vd_test::ScopedEnv on_bus("DBUS_SESSION_BUS_ADDRESS", *address);
    vd_test::write_file(home / "password", "keyring-test-password");
    auto daemon = sys::Child::start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                                    {.in = sys::Stdio::file(home / "password"),
                                     .out = sys::Stdio::null(),
                                     .err = sys::Stdio::null(),
                                     .env = {{"DBUS_SESSION_BUS_ADDRESS", *address},
                                             {"HOME", home.path().string()},
                                             {"XDG_DATA_HOME", (home / "data").string()},
                                             {"XDG_RUNTIME_DIR", home.path().string()}}});
    ASSERT_TRUE(daemon) << daemon.error().to_string();
    // libsecret keeps the first answer it gets: nothing asks it before the
    // daemon owns its name and has made its keyring.
    ASSERT_TRUE(vd_test::wait_until(
        [&] {
            auto r = bus_call({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
            return r && r->out.find("boolean true") != std::string::npos &&
                   std::filesystem::exists(home / "data" / "keyrings" / "login.keyring");
        },
        30s));

    auto store = secrets::system_secret_store({});
    auto stored = store->save(RedactedText("live_key"));
    ASSERT_TRUE(stored) << stored.error().to_string();
    auto locked = bus_call({"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                            "org.freedesktop.Secret.Service.Lock",
                            "array:objpath:/org/freedesktop/secrets/collection/login"});
    ASSERT_TRUE(locked && locked->status.success());

    const std::string said = "the key store is locked: unlock it (or sign in to the desktop again), then try again";
    auto read = store->load();
    ASSERT_FALSE(read) << "a locked key read as " << (*read ? "a key" : "no key");
    EXPECT_TRUE(read.error().to_string().starts_with("read stream key: " + said)) << read.error().to_string();
    EXPECT_NE(read.error().kind(), secrets::kKeyStoreUnreachable);
    auto saved = store->save(RedactedText("another_key"));
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().to_string().starts_with("save stream key: " + said)) << saved.error().to_string();
    EXPECT_NE(saved.error().kind(), secrets::kKeyStoreUnreachable);
}

// A desktop where nothing provides the Secret Service (no keyring runs and
// the bus can start none): the page's no-key-store case, for reading and
// saving alike, never a failed read of a store that answered.
TEST(LockedKeyStore, NoProviderOnTheBusIsNoKeyStore) {
    vd_test::TempDir home;
    std::optional<sys::Child> bus;
    const auto address = start_bus(home, bus);
    ASSERT_TRUE(address) << "no session bus";
    vd_test::ScopedEnv on_bus("DBUS_SESSION_BUS_ADDRESS", *address);
    auto store = secrets::system_secret_store({});
    auto read = store->load();
    ASSERT_FALSE(read) << "a bus without a keyring read as " << (*read ? "a key" : "no key");
    EXPECT_EQ(read.error().kind(), secrets::kKeyStoreUnreachable) << read.error().to_string();
    auto saved = store->save(RedactedText("live_key"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), secrets::kKeyStoreUnreachable) << saved.error().to_string();
}

}  // namespace
