#pragma once
// D-Bus addresses, without GLib: what a program that only names a bus to
// another needs.

#include <filesystem>
#include <string>

namespace virodada::platform::dbus {

// The address of the bus whose socket file is `socket`: "unix:path=" and the
// path, each byte but letters, digits and -_/.* as %xx (which any D-Bus
// reads back).
std::string socket_address(const std::filesystem::path& socket);

}  // namespace virodada::platform::dbus
