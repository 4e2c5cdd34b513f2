#pragma once
// How an index names the machine and the boot its recorder ran in without
// giving either away: machine-id(5) asks applications never to show the
// machine's id, only a hash of it keyed for the application. The ids are
// derived as libsystemd's app-specific ids are (HMAC-SHA256 keyed by the
// id over our application's id, its first half in the form of a version 4
// UUID), so `systemd-id128 machine-id --app-specific=…` prints the same.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace virodada::recordings {

// Our application's id, the message every app-specific id is made of.
inline constexpr std::string_view kRecorderAppId = "726df232377845e38742f0ded5d6d1ca";

// The app-specific form of a 128-bit id written as 32 hexadecimal digits,
// or as a UUID with its four hyphens (the boot id): 32 lower-case digits.
Result<std::string> app_specific_id(std::string_view id);

// Whether `named`, an index's name for a machine or a boot, is `id`: its
// app-specific form, or the id itself as earlier versions wrote it.
bool names_id(std::string_view named, std::string_view id);

}  // namespace virodada::recordings
