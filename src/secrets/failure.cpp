/*
 * Turns the kind of a key store error into a phrase for the user, with a general one for other
 * kinds.
 */
#include "secrets/failure.hpp"

namespace virodada::secrets {

std::string what_failed(const Error& e) {
    if (e.kind() == kKeyStoreUnreachable)
        return "no key store answered; start a Secret Service such as GNOME Keyring or KWallet";
    if (e.kind() == kKeyStoreLocked) return "the key store is locked; unlock it";
    if (e.kind() == kKeyTooLong) return "it is longer than 4,096 bytes";
    return "the key store failed";
}

// KeyringSecretStore::save refuses a long key before it opens the store, so the store has said
// nothing.
bool has_details(const Error& e) { return e.kind() != kKeyTooLong; }

}  // namespace virodada::secrets
