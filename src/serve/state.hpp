#pragma once
// The small shared state through which the parts of a streaming `serve`
// session stop together and wait for each other: the process-wide stop
// flag and its signal handlers, the missing-permission error, the gate that
// holds a paired stream back until the indicator is visible, and the
// signals the stream worker sends the indicator.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "base/channel.hpp"
#include "base/error.hpp"

namespace virodada::serve {

// True asks every part of a streaming session to stop.
std::atomic<bool>& stop_serve();

// Screen capture is not possible on this computer; the text says why and
// what the user can do there.
inline constexpr std::string_view kNeedsGrantKind = "needs-grant";
inline constexpr std::string_view kNeedsGrantText =
    "Screen sharing needs access to the display ({}). Check that DISPLAY names a running X server on that "
    "computer and that it shares memory (MIT-SHM) with local programs.";
Error needs_grant(std::string text);
bool is_needs_grant(const Error& e);
// The display DISPLAY names opens and shares memory with us; otherwise
// the needs-grant error with the reason.
Result<void> capture_allowed();

inline constexpr std::string_view kNoIndicator = "Cannot share without a visible recording indicator: ";

// Bits of the indicator parts confirmed visible.
enum PartBit : uint8_t { kTop = 1, kBottom = 2, kLeft = 4, kRight = 8, kLabel = 16, kAllParts = 31 };

struct PresenceGate {
    std::atomic<bool> rendered{false};
    std::atomic<uint8_t> parts{0};
    std::atomic<bool> closed{false};

    // A sanitizer build (the tests' serve) opens its indicator windows
    // several times slower, and on a busy machine more than 5 s late.
#if defined(__SANITIZE_ADDRESS__)
    static constexpr std::chrono::seconds kTimeout{15};
#else
    static constexpr std::chrono::seconds kTimeout{5};
#endif
    // Until the indicator has run (and, with `require_parts`, shown every
    // part), the indicator closes, or the timeout passes.
    Result<void> wait(bool require_parts, std::chrono::milliseconds timeout = kTimeout) const;
};
using GateRef = std::shared_ptr<PresenceGate>;

struct DisplayBounds {
    float x = 0, y = 0, width = 0, height = 0;
};
struct StreamEnded {};
using PresenceSignal = std::variant<DisplayBounds, StreamEnded>;
using PresenceChannel = Channel<PresenceSignal>;

// Installs `on_signal` for SIGINT and SIGTERM, once per process; true when
// this call installed them.
bool install_signal_handlers();
void on_signal(int);

// A receiver parked until the indicator (or the headless loop) takes it.
template <class T>
class ReceiverSlot {
public:
    void park(typename Channel<T>::Receiver r) {
        std::lock_guard lock(mu_);
        r_.emplace(std::move(r));
    }
    std::optional<typename Channel<T>::Receiver> take() {
        std::lock_guard lock(mu_);
        auto out = std::move(r_);
        r_.reset();
        return out;
    }

private:
    std::mutex mu_;
    std::optional<typename Channel<T>::Receiver> r_;
};

}  // namespace virodada::serve
