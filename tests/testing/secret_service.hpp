#pragma once
// A real Secret Service for one test program: a private session bus and a
// gnome-keyring daemon on it, its login keyring in a temporary home, made
// and unlocked with a password given on standard input (an empty password
// would leave the collection locked). libsecret keeps its bus connection for
// the life of the process, so one service serves all tests of a program.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/sys/child.hpp"
#include "secrets/store.hpp"
#include "testing/session_bus.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace vd_test {

class SecretServiceDaemon {
public:
    SecretServiceDaemon() {
        write_file(home_ / "password", "keyring-test-password");
        auto started = virodada::sys::Child::start(
            {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
            {.in = virodada::sys::Stdio::file(home_ / "password"),
             .out = virodada::sys::Stdio::null(),
             .err = virodada::sys::Stdio::null(),
             .env = {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                     {"HOME", home_.path().string()},
                     {"XDG_DATA_HOME", (home_ / "data").string()},
                     {"XDG_RUNTIME_DIR", home_.path().string()}}});
        if (!started) {
            ADD_FAILURE() << started.error().to_string();
            return;
        }
        daemon_ = std::move(*started);
    }
    bool running() { return daemon_.running(); }
    // Whether the daemon owns the service's name. Asked without activating
    // anything: a call to the service before that would make the bus start
    // a daemon of its own, with a locked keyring.
    bool ready() const {
        auto r = virodada::sys::run_to_completion(
            {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
            {.err = virodada::sys::Stdio::null()});
        return r && r->out.find("boolean true") != std::string::npos &&
               std::filesystem::exists(home_ / "data" / "keyrings" / "login.keyring");
    }
    const std::string& bus_address() const { return bus_.address(); }

private:
    TempDir home_;
    SessionBus bus_;
    virodada::sys::Child daemon_;
};

// A daemon for a whole test suite, once the stream key's store answers
// through it; a failure to get there fails the suite's set-up.
inline std::unique_ptr<SecretServiceDaemon> answering_secret_service() {
    auto daemon = std::make_unique<SecretServiceDaemon>();
    if (!wait_until([&] { return daemon->ready(); }, std::chrono::seconds(30))) {
        ADD_FAILURE() << "the keyring daemon did not take its name on the bus";
        return daemon;
    }
    auto store = virodada::secrets::system_secret_store({});
    if (!wait_until([&] { return store->load().has_value(); }, std::chrono::seconds(30))) {
        ADD_FAILURE() << "the keyring daemon did not answer: " << store->load().error().to_string();
    }
    return daemon;
}

}  // namespace vd_test
