/*
 * Builds a bus address from a socket path, escaping it byte by byte: "/tmp/a b" becomes
 * "unix:path=/tmp/a%20b".
 */
#include "platform/dbus/address.hpp"

#include <fmt/format.h>

#include <string_view>

namespace virodada::platform::dbus {

std::string socket_address(const std::filesystem::path& socket) {
    constexpr std::string_view kPlain = "-_/.*";
    std::string out = "unix:path=";
    // Unsigned, so a UTF-8 byte such as 0xc3 prints as "%c3" and not as a negative number.
    for (unsigned char c : socket.string()) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (alnum || kPlain.find(char(c)) != std::string_view::npos) {
            out += char(c);
        } else {
            out += fmt::format("%{:02x}", c);
        }
    }
    return out;
}

}  // namespace virodada::platform::dbus
