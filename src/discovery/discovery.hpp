#pragma once
// Nearby discovery: a computer whose listener runs announces itself as a
// DNS-SD instance of "_virodada._tcp.local." named by its discovery
// identity; a computer that pairs or looks for a paired one browses for those
// instances and turns each into a `Nearby` with its addresses best first.
// Also this computer's own addresses, for typing on the other computer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/avahi/avahi.hpp"

namespace virodada::discovery {

inline constexpr std::string_view kServiceType = "_virodada._tcp.local.";
inline constexpr size_t kMaxNameBytes = 128;

struct Nearby {
    std::string id;    // 32 hex digits as advertised
    std::string name;  // empty when the advertisement has none
    std::string address;
    std::vector<std::string> addresses;  // "192.168.1.20:45839", best first, never empty
    bool operator==(const Nearby&) const = default;
};

struct LocalInterface {
    bool usable = false;  // running and not loopback
    avahi::Ipv4 ip{};
    avahi::Ipv4 netmask{};
};

using InterfaceLister = std::function<Result<std::vector<avahi::Interface>>()>;

class Discovery {
public:
    // A responder on the platform's mDNS daemon.
    static Result<Discovery> create();
    // Over a given responder and interface listing (what tests use).
    Discovery(std::unique_ptr<avahi::Responder> responder, InterfaceLister interfaces = avahi::ipv4_interfaces);
    ~Discovery();
    Discovery(Discovery&&) noexcept = default;
    Discovery& operator=(Discovery&& o) noexcept;

    // Replaces any earlier advertisement.
    Result<void> advertise(const std::string& id, const std::optional<std::string>& name, uint16_t port);
    void unpublish();
    Result<void> browse();
    void stop_browse();
    // What the running browse has found; never waits.
    std::vector<Nearby> poll();

    bool browsing() const { return browsing_.has_value(); }
    const std::optional<std::string>& published() const { return published_; }

private:
    std::unique_ptr<avahi::Responder> responder_;
    InterfaceLister interfaces_;
    std::optional<std::string> published_;
    std::optional<avahi::Events> browsing_;
    std::map<std::string, avahi::Record> resolved_;
};

// This computer's running, non-loopback IPv4 addresses with `port`, sorted
// by their text.
std::vector<std::string> local_addresses(uint16_t port, const InterfaceLister& interfaces = avahi::ipv4_interfaces);

std::vector<LocalInterface> local_interfaces(const std::vector<avahi::Interface>& listed);
// The addresses another computer can be reached at, best first: own,
// loopback, broadcast and multicast addresses dropped; the longest matching
// local prefix first, then private ranges, then by value.
std::vector<std::string> ordered_addresses(const std::vector<avahi::Ipv4>& addresses,
                                           const std::vector<LocalInterface>& local, uint16_t port);
// A resolved record that qualifies as a `Nearby`, or none.
std::optional<Nearby> nearby_from(const avahi::Record& record, const std::vector<LocalInterface>& local);

// Looks for the computer with this discovery identity for up to `budget`;
// its addresses, or none (also when discovery cannot run).
std::optional<std::vector<std::string>> find(const std::string& discovery_id, std::chrono::milliseconds budget);

}  // namespace virodada::discovery
