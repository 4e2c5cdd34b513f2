#pragma once
// How a failure of the stream key's store is told apart (`Error::kind`) and
// said to a user: apart from the store itself, so that the take, which only
// reads the key through its engine, can say it without the Secret Service.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace virodada::secrets {

// No key store answered at all: none runs and none could be started.
inline constexpr std::string_view kKeyStoreUnreachable = "key-store-unreachable";
// The store answered but stays locked.
inline constexpr std::string_view kKeyStoreLocked = "key-store-locked";
// A key longer than any store is asked to keep.
inline constexpr std::string_view kKeyTooLong = "stream-key-too-long";

// What went wrong, as a phrase a user can act on ("no key store answered;
// start a Secret Service such as GNOME Keyring or KWallet"); the store's
// own words are left to the log and the page's details.
std::string what_failed(const Error& e);

// Whether the store's own words add anything to `what_failed`.
bool has_details(const Error& e);

}  // namespace virodada::secrets
