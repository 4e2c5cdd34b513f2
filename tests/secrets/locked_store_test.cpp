// The stream key in a locked key store: a private bus that can start
// nothing (so no unlock prompt comes up, as when the user dismissed it) and
// a keyring daemon on it whose login collection is locked after the key
// was stored. Reading and saving say the store is locked.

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

TEST(LockedKeyStore, ReadingAndSavingSayTheStoreIsLocked) {
    vd_test::TempDir home;
    std::filesystem::create_directories(home / "no-services");
    vd_test::write_file(home / "bus.conf", bus_config(home / "no-services"));
    auto bus = sys::Child::start({"dbus-daemon", "--config-file=" + (home / "bus.conf").string(), "--nofork",
                                  "--print-address=1"},
                                 {.in = sys::Stdio::null(), .out = sys::Stdio::pipe(), .err = sys::Stdio::null()});
    ASSERT_TRUE(bus) << bus.error().to_string();
    const auto address = vd_test::printed_address(*bus, 20s);
    ASSERT_TRUE(address) << "dbus-daemon printed no address";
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

}  // namespace
