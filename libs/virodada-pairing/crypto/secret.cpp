/*
 * Hands wiping to libsodium, keeping that dependency out of the header.
 */
#include "libs/virodada-pairing/crypto/secret.hpp"

#include <sodium.h>

namespace virodada_pairing {

void wipe(void* data, size_t size) { sodium_memzero(data, size); }

}  // namespace virodada_pairing
