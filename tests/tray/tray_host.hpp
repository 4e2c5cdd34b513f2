/*
 * Runs a Python child process as the watcher and opens a D-Bus connection of its own to talk to
 * it. Each request is a blocking method call made through call(), which turns a failure into a
 * test failure and a null result; the public methods then return an empty value or do nothing.
 * Requests therefore need a constructor that got its connection, and a watcher that stop() has not
 * ended.
 */
#pragma once
// The test tray host (test_watcher.py) on a private session bus: the test
// reads the item back, clicks it and chooses from its menu through the host,
// as a desktop panel would.

#include <gio/gio.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sys/child.hpp"
#include "testing/child_process.hpp"
#include "testing/session_bus.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace vd_test {

using namespace std::chrono_literals;

// The test watcher and host, running while this lives.
class TrayHost {
public:
    // dir_ is declared before child_, so the comma expression creates the directory before the
    // child is started with it.
    TrayHost(const SessionBus& bus, const fs::path& dir)
        : dir_((fs::create_directories(dir), dir)),
          child_("/usr/bin/python3", {VD_TEST_WATCHER}, {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()}, dir) {
        // The wait keeps requests from going out before the watcher has said it is ready.
        EXPECT_TRUE(wait_until([&] { return read_file(dir_ / "stdout") == "ready\n"; }))
            << "the test watcher did not start: " << read_file(dir_ / "stderr");
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            bus.address().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection_) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
    }
    ~TrayHost() {
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }

    // Ends the watcher, and its name with it.
    void stop() {
        if (child_.pid() <= 0) return;  // never started: never signal -1
        ::kill(child_.pid(), SIGKILL);
        child_.wait();
    }

    std::vector<std::string> items() {
        std::vector<std::string> out;
        if (GVariant* r = call("Items", nullptr, "(as)")) {
            GVariantIter* it = nullptr;
            const char* s = nullptr;
            // This allocates the iterator, which must be freed here. The strings read with "&s"
            // point into r, so they are copied into out before r is released.
            g_variant_get(r, "(as)", &it);
            while (g_variant_iter_next(it, "&s", &s)) out.emplace_back(s);
            g_variant_iter_free(it);
            g_variant_unref(r);
        }
        return out;
    }

    // After a failed call the result is a null JSON value.
    nlohmann::json describe(const std::string& service) {
        nlohmann::json out;
        if (GVariant* r = call("Describe", g_variant_new("(s)", service.c_str()), "(s)")) {
            const char* s = nullptr;
            g_variant_get(r, "(&s)", &s);
            // s points into r, so the parse has to come before the unref.
            out = nlohmann::json::parse(s);
            g_variant_unref(r);
        }
        return out;
    }

    void activate(const std::string& service, int x, int y) {
        if (GVariant* r = call("Activate", g_variant_new("(sii)", service.c_str(), x, y), "()")) g_variant_unref(r);
    }

    void choose(const std::string& service, const std::string& label) {
        if (GVariant* r = call("Choose", g_variant_new("(ss)", service.c_str(), label.c_str()), "()")) {
            g_variant_unref(r);
        }
    }

private:
    // A floating args is consumed by the call, so callers never release it; a reply that is not
    // null is theirs to unref. A reply of another type than the one given counts as an error, and
    // so does no answer within 10000 ms.
    GVariant* call(const char* method, GVariant* args, const char* reply) {
        GError* error = nullptr;
        GVariant* r = g_dbus_connection_call_sync(connection_, "org.kde.StatusNotifierWatcher", "/TestHost",
                                                  "org.virodada.TestHost", method, args, G_VARIANT_TYPE(reply),
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (!r) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
        }
        return r;
    }

    fs::path dir_;
    Child child_;
    GDBusConnection* connection_ = nullptr;
};

}  // namespace vd_test
