#pragma once
// The local network's mDNS/DNS-SD responder and browser, reached through the
// Avahi daemon over the system bus, and the listing of this computer's IPv4
// interfaces. The rest of the program sees only these types; nothing outside
// this folder includes an Avahi header.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"

namespace virodada::avahi {

using Ipv4 = std::array<uint8_t, 4>;

// What a service instance resolved to, merged over every interface the
// daemon saw it on.
struct Record {
    std::string full_name;  // "<instance>.<type>.<domain>."
    std::string host_name;
    uint16_t port = 0;
    std::vector<Ipv4> addresses;
    // TXT properties in the order given; a value is none when the property
    // has no "=" at all.
    std::vector<std::pair<std::string, std::optional<std::string>>> txt;
};

struct Event {
    enum class Kind { Resolved, Removed, Other };
    Kind kind = Kind::Other;
    Record record;          // Resolved
    std::string full_name;  // Removed
};

using Events = Channel<Event>::Receiver;

// A service to announce. The responder announces this computer's own
// addresses under its own host name.
struct Service {
    std::string type;      // "_virodada._tcp.local."
    std::string instance;  // one DNS label
    uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt;
};

// "<instance>.<type>", the type ending in a dot.
std::string full_name(const Service& service);

class Responder {
public:
    virtual ~Responder() = default;
    virtual Result<void> register_service(const Service& service) = 0;
    // Withdraws a registered service; not awaited.
    virtual void unregister(const std::string& full_name) = 0;
    // Events of one browse of `type`, until `stop_browse` or the end of the
    // responder closes the stream.
    virtual Result<Events> browse(const std::string& type) = 0;
    virtual void stop_browse(const std::string& type) = 0;
};

// A client of the Avahi daemon on the system bus.
Result<std::unique_ptr<Responder>> start();

struct Interface {
    Ipv4 ip{};
    Ipv4 netmask{};
    bool running = false;
};

// Every IPv4 address of every interface, in the system's order.
Result<std::vector<Interface>> ipv4_interfaces();

}  // namespace virodada::avahi
