#pragma once
// One generic password in the desktop's Secret Service (libsecret, the
// default collection), named by a service and an account attribute. Every
// call opens the service anew; the password never passes through a buffer
// that is not zeroed.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace virodada::platform::secret_service {

struct Item {
    std::string_view service;
    std::string_view account;
    std::string_view label;  // shown by the desktop's key manager
};

// The kind (`Error::kind`) of a failure because no program on the session
// bus provides the Secret Service (none runs and none can be started).
inline constexpr std::string_view kNoProvider = "secret-service-not-provided";
// The kind of a failure because the item or its collection stays locked.
inline constexpr std::string_view kStaysLocked = "secret-service-locked";

// Reaches the Secret Service itself; fails when there is none to talk to.
Result<void> open();
// Writes the password into `out` (cleared first); false when there is no
// such item. Failures carry the service's own text; an item that stays
// locked is one.
Result<bool> lookup(const Item& item, std::string& out);
// Creates the item or replaces its password.
Result<void> store(const Item& item, std::string_view password);
// A missing item is no error.
Result<void> clear(const Item& item);

}  // namespace virodada::platform::secret_service
