/*
 * Holds the stop flag, the signal handlers that raise it, the needs-grant error and the gate's
 * wait. The flag is only polled, so a stop takes effect when each loop next reads it.
 */
#include "serve/state.hpp"

#include <signal.h>

#include <thread>

#include "platform/x11/x11.hpp"

namespace virodada::serve {

std::atomic<bool>& stop_serve() {
    static std::atomic<bool> flag{false};
    return flag;
}

Error needs_grant(std::string text) { return Error(std::move(text)).with_kind(std::string(kNeedsGrantKind)); }

Result<void> capture_allowed() {
    auto r = x11::check_capture_access();
    if (!r) return std::unexpected(needs_grant(fmt::format(kNeedsGrantText, r.error().to_string())));
    return {};
}

bool is_needs_grant(const Error& e) { return e.kind() == kNeedsGrantKind; }

// Polls every 10 ms. `closed` is tested first and so beats a gate that is already satisfied; the
// conditions are tested before the deadline, so even a zero timeout gets one look. With
// `require_parts` all five bits must be set, which makes 31.
Result<void> PresenceGate::wait(bool require_parts, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed.load()) {
        if (rendered.load() && (!require_parts || parts.load() == kAllParts)) return {};
        if (std::chrono::steady_clock::now() > deadline) {
            return failf("{}rendering timed out", kNoIndicator);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return failf("{}UI closed", kNoIndicator);
}

// Does nothing but an atomic store, because little else is allowed inside a signal handler.
void on_signal(int) { stop_serve().store(true); }

bool install_signal_handlers() {
    static std::once_flag once;
    // Stays false on later calls, since `call_once` then skips the lambda.
    bool installed = false;
    std::call_once(once, [&] {
        // An ignored SIGINT stays ignored: a job a script started in the
        // background must not end with the script's Ctrl-C.
        if (::signal(SIGINT, on_signal) == SIG_IGN) ::signal(SIGINT, SIG_IGN);
        ::signal(SIGTERM, on_signal);
        installed = true;
    });
    return installed;
}

}  // namespace virodada::serve
