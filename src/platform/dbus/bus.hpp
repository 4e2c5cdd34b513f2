#pragma once
// A private connection to the session bus whose callbacks (exported objects,
// signal subscriptions) run on a thread of its own. Private, so each owner
// reads the bus address afresh and closing it touches nobody else.

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"

namespace virodada::platform::dbus {

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The GLib error as ours; takes it over.
Error from_gerror(GError* error);

// A desktop portal Request's Response signal: its answer (0 done, 1
// cancelled by the user, 2 ended some other way) and its results; none for
// a signal of another shape.
struct PortalResponse {
    uint32_t code = 0;
    VariantPtr results;
};
std::optional<PortalResponse> portal_response(GVariant* params);

// A fresh `handle_token` for a portal call, unique in this process, so its
// Request's path is known before the call returns.
std::string portal_token();

// The address that says there is no session bus, set by headless commands
// so that no library starts one.
inline constexpr std::string_view kNoSessionBus = "disabled:";
// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the user bus
// socket in XDG_RUNTIME_DIR. Never starts a bus: without either, or with
// the address `kNoSessionBus`, it fails.
Result<std::string> session_address();

class Bus {
public:
    using Setup = std::function<Result<void>(GDBusConnection*)>;

    // Connects, then runs `setup` (exporting objects, subscribing to signals)
    // so that what it registers is served on the bus thread, then starts that
    // thread.
    static Result<std::unique_ptr<Bus>> open(std::string thread_name, const Setup& setup);
    // Runs `teardown` (unexporting, unsubscribing) while the thread still
    // serves, then stops it; after stop no callback of ours runs any more.
    void stop(const std::function<void(GDBusConnection*)>& teardown);
    ~Bus();

    GDBusConnection* connection() const { return connection_; }

    // A method call with a reply of `reply_type`, waiting up to `timeout_ms`.
    Result<VariantPtr> call(const char* destination, const char* path, const char* interface, const char* method,
                            GVariant* args, const char* reply_type, int timeout_ms) const;
    // Whether a program owns `name` on this bus, as the bus itself answers.
    Result<bool> name_has_owner(const std::string& name, int timeout_ms) const;

private:
    Bus() = default;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
};

}  // namespace virodada::platform::dbus
