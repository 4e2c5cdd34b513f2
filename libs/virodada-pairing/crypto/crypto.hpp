#pragma once
// The primitives pairing is built from, on libsodium: the system's random
// source, SHA-256, HKDF-SHA256, X25519 and ChaCha20-Poly1305 with the
// 96-bit nonce (four zero bytes, then a 64-bit little-endian counter).

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "libs/virodada-pairing/crypto/secret.hpp"

namespace virodada_pairing {

using virodada::Result;

inline constexpr size_t kTagSize = 16;

void random_bytes(std::span<uint8_t> out);
uint32_t random_u32();

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);
Secret<32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
// RFC 5869 extract and expand; `out` may be up to 255 blocks long.
Result<void> hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                         std::span<const uint8_t> info, std::span<uint8_t> out);

struct KeyPair {
    SecretKey secret;
    Key public_key{};
};
KeyPair generate_keypair();
// X25519; fails when the peer's key gives the all-zero shared value.
Result<SecretKey> x25519(const SecretKey& own, std::span<const uint8_t, 32> peer);

Result<std::vector<uint8_t>> aead_seal(const SecretKey& key, uint64_t nonce, std::span<const uint8_t> ad,
                                       std::span<const uint8_t> plaintext);
Result<std::vector<uint8_t>> aead_open(const SecretKey& key, uint64_t nonce, std::span<const uint8_t> ad,
                                       std::span<const uint8_t> ciphertext);

inline std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace virodada_pairing
