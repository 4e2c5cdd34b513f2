/*
 * Runs a private session bus connection on a thread of its own. `Bus::open` finds the address,
 * connects and lets the caller's setup register objects under a new main context, and only then
 * starts the thread that serves that context. `stop` undoes this in reverse, and the destructor
 * calls it too. Method calls block the calling thread until the reply or the timeout.
 */
#include "platform/dbus/bus.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "base/thread.hpp"
#include "platform/dbus/address.hpp"

namespace virodada::platform::dbus {

// Takes ownership of `error` and frees it. Stripping removes the "GDBus.Error:<name>: " prefix
// from a remote error, leaving the service's own message.
Error from_gerror(GError* error) {
    if (!error) return Error("unknown D-Bus failure");
    if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    Error e(error->message ? error->message : "unknown D-Bus failure");
    g_error_free(error);
    return e;
}

std::optional<PortalResponse> portal_response(GVariant* params) {
    // Checked first because g_variant_get requires a matching type. The "@" below hands out a new
    // reference, which the VariantPtr takes over.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return std::nullopt;
    PortalResponse r;
    GVariant* results = nullptr;
    g_variant_get(params, "(u@a{sv})", &r.code, &results);
    r.results = VariantPtr(results);
    return r;
}

// The process id and a counter keep tokens distinct, as in "virodada_4242_1" and then
// "virodada_4242_2", with only characters that an object path allows.
std::string portal_token() {
    static std::atomic<uint32_t> made{0};
    return fmt::format("virodada_{}_{}", ::getpid(), ++made);
}

Result<std::string> session_address() {
    const char* set = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (set && std::string_view(set) == kNoSessionBus) return fail("no session bus: DBUS_SESSION_BUS_ADDRESS is \"disabled:\"");
    // An empty value counts as unset and falls through to the socket.
    if (set && *set) return std::string(set);
    // Where systemd's user manager puts the bus; GLib looks there too.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        const std::string socket = std::string(runtime) + "/bus";
        struct stat st{};
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return socket_address(socket);
    }
    // GLib would go on to start a bus of its own with dbus-launch, which
    // outlives the program: one stray daemon per headless run.
    return fail("no session bus: DBUS_SESSION_BUS_ADDRESS is not set and $XDG_RUNTIME_DIR/bus does not exist");
}

// Setup runs on the caller's thread before the loop does, so whatever it registers is not
// dispatched until it has returned.
Result<std::unique_ptr<Bus>> Bus::open(std::string thread_name, const Setup& setup) {
    const std::string found = TRY_CTX(session_address(), "find the session bus");
    std::unique_ptr<Bus> bus(new Bus());
    bus->context_ = g_main_context_new();
    bus->loop_ = g_main_loop_new(bus->context_, FALSE);

    GError* error = nullptr;
    gchar* address = g_strdup(found.c_str());

    // Objects and subscriptions are served by the context that is the
    // thread's default when they are registered.
    g_main_context_push_thread_default(bus->context_);
    bus->connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    Result<void> done;
    if (!bus->connection_) {
        done = std::unexpected(from_gerror(error).add_context("connect to the session bus"));
    } else {
        done = setup(bus->connection_);
    }
    g_main_context_pop_thread_default(bus->context_);
    if (!done) {
        // After a failed setup this closes the connection; the destructor's own `stop` then finds
        // no context and returns. After a failed connect the destructor does the cleaning up.
        if (bus->connection_) bus->stop([](GDBusConnection*) {});
        return std::unexpected(std::move(done).error());
    }

    // The thread gets the loop and context as plain pointers; `stop` joins it before releasing
    // either.
    bus->thread_ = spawn_named(std::move(thread_name), [loop = bus->loop_, context = bus->context_] {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
    return bus;
}

// Teardown gets the connection while it is still open and the loop may still be running. Must not
// be called from the bus's own thread, which would wait for itself; a second call does nothing.
void Bus::stop(const std::function<void(GDBusConnection*)>& teardown) {
    if (!context_) return;
    if (connection_) teardown(connection_);
    if (thread_.joinable()) {
        // Quitting before the loop runs would be lost; an idle source asks
        // from inside the loop.
        g_main_context_invoke(
            context_, [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }
    // What the unregistering queued (its destroy notifications) runs here.
    if (g_main_context_acquire(context_)) {
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_release(context_);
    }
    if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        connection_ = nullptr;
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    loop_ = nullptr;
    context_ = nullptr;
}

Bus::~Bus() {
    stop([](GDBusConnection*) {});
}

// A floating `args` is consumed by the call. A reply of another type than `reply_type` is an
// error, and null accepts any. A service that isn't running is not started for the call.
Result<VariantPtr> Bus::call(const char* destination, const char* path, const char* interface, const char* method,
                             GVariant* args, const char* reply_type, int timeout_ms) const {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, destination, path, interface, method, args,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &error);
    if (!reply) return std::unexpected(from_gerror(error));
    return VariantPtr(reply);
}

Result<bool> Bus::name_has_owner(const std::string& name, int timeout_ms) const {
    VariantPtr reply = TRY(call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "NameHasOwner", g_variant_new("(s)", name.c_str()), "(b)", timeout_ms));
    gboolean owned = FALSE;
    g_variant_get(reply.get(), "(b)", &owned);
    return owned != FALSE;
}

}  // namespace virodada::platform::dbus
