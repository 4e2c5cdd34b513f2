#pragma once
// Reaching another computer: a race of TCP attempts over a short list of
// addresses with one 5-second budget (name resolution included), and a
// paired connection to a stored peer, at its stored address first and then
// wherever discovery finds it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/sys/sys.hpp"
#include "libs/virodada-pairing/protocol.hpp"

namespace virodada_pairing {

struct Reached {
    virodada::sys::Fd stream;
    std::string address;  // "192.168.1.20:45839"
};

inline constexpr size_t kMaxAttempts = 8;
// How the message of an attempt refused at every address begins.
inline constexpr std::string_view kNothingListens = "Nothing listens on port ";

struct HostPort {
    std::string host;
    uint16_t port = 0;
};

// Address texts are "host:port", "[v6 address]:port", or any of these
// without the port (a bare IPv6 address too), which is then the default
// port of a sharing computer.
Result<HostPort> split_address(const std::string& text);

Result<Reached> tcp_connect_any(const std::vector<std::string>& addresses);
Result<virodada::sys::Fd> tcp_connect(const std::string& address);

namespace service {

// Looks for the computer with this discovery identity for up to `budget`;
// its address texts, or none. Discovery over mDNS supplies it.
using Discover =
    std::function<std::optional<std::vector<std::string>>(const std::string& discovery_id, std::chrono::milliseconds budget)>;

inline constexpr std::chrono::milliseconds kDiscoveryBudget{2000};

// An authenticated connection to a stored peer.
Result<protocol::Connection> connect(const Data& own, const Peer& peer, const Discover& discover = {});

}  // namespace service

}  // namespace virodada_pairing
