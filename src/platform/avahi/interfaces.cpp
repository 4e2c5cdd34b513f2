/*
 * Lists the computer's IPv4 addresses from getifaddrs, one entry per address, so an interface with
 * two addresses appears twice.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "platform/avahi/avahi.hpp"

namespace virodada::avahi {

namespace {

// Copies the address in network order, first octet first. A null or non-IPv4 address, such as a
// missing netmask, gives 0.0.0.0.
Ipv4 bytes_of(const sockaddr* sa) {
    Ipv4 out{};
    if (sa && sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        std::memcpy(out.data(), &in->sin_addr.s_addr, 4);
    }
    return out;
}

}  // namespace

Result<std::vector<Interface>> ipv4_interfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::unexpected(Error::from_errno(errno, "could not list the network interfaces"));
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, ::freeifaddrs);
    std::vector<Interface> out;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface without an address has a null `ifa_addr`.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        out.push_back({bytes_of(i->ifa_addr), bytes_of(i->ifa_netmask), (i->ifa_flags & IFF_RUNNING) != 0});
    }
    return out;
}

}  // namespace virodada::avahi
