#pragma once
// The listener of a computer that shares its screen: a TCP server for
// pairing connections (while a code is open) and paired connections from
// stored peers, which it hands to the caller's handler. It caps concurrent
// connections (4, and 2 per address), spaces the connections it serves,
// backs off addresses after failed attempts, gives every connection 2
// seconds for its first packet before it takes a slot, and 5 seconds to
// prove itself.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "libs/virodada-pairing/protocol.hpp"
#include "libs/virodada-pairing/store.hpp"

namespace virodada_pairing {

// The store shared by the listener's threads and the caller.
struct SharedStore {
    std::mutex mu;
    Store store;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;
using Handler = std::function<Result<void>(protocol::Connection, Peer, StopFlag)>;

struct PairingOutcome {
    bool success = false;
    std::string text;  // the new peer's name, or the failure text
};

inline constexpr std::string_view kPairingDidNotFinish =
    "Pairing did not finish. Choose Share this screen for a new code.";

class Service {
public:
    static Result<std::unique_ptr<Service>> start(std::shared_ptr<SharedStore> store, std::string name,
                                                  Handler handler);
    // Falls back to a free port when `port` cannot be bound.
    static Result<std::unique_ptr<Service>> start_on(std::shared_ptr<SharedStore> store, std::string name,
                                                     Handler handler, uint16_t port);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // A fresh code, replacing any open one; none while an exchange runs.
    std::optional<std::string> share();
    void close_pairing();
    std::optional<std::chrono::steady_clock::duration> remaining() const;
    bool pairing_in_progress() const;
    std::optional<PairingOutcome> take_pairing_result();
    // Removes the peer and tells every paired connection being served to stop.
    Result<void> remove(const Key& key);
    void stop_streams();
    // Failed connections recorded against an IP address text (0 to 7).
    int failures_of(const std::string& ip) const;
    uint16_t port() const { return port_; }

    struct Shared;

private:
    Service() = default;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    uint16_t port_ = 0;
};

}  // namespace virodada_pairing
