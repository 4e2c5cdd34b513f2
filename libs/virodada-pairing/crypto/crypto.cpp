/*
 * Wraps libsodium in functions that take spans and return arrays, vectors or Results. Each public
 * function passes through ready before it touches the library, so no set-up call is needed. HKDF
 * is built on hmac_sha256, and both AEAD functions take a counter that nonce_bytes spreads over
 * the 12-byte nonce. Rejected input comes back as an error, while a library that cannot start ends
 * the process.
 */
#include "libs/virodada-pairing/crypto/crypto.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace virodada_pairing {

namespace {

// sodium_init is idempotent and thread-safe; every entry point calls it so
// no caller has to remember.
void ready() {
    // sodium_init returns 0 the first time, 1 when already done and -1 on failure, hence the test
    // for >= 0.
    static const bool ok = sodium_init() >= 0;
    if (!ok) {
        std::fputs("virodada: libsodium could not start\n", stderr);
        std::abort();
    }
}

// libsodium declares its pointers non-null even for zero lengths.
const uint8_t* ptr(std::span<const uint8_t> s) {
    static const uint8_t kNothing = 0;
    return s.empty() ? &kNothing : s.data();
}

// For n = 258 (0x0102) the bytes are 00 00 00 00 02 01 and then six zeros.
void nonce_bytes(uint64_t n, uint8_t out[12]) {
    for (int i = 0; i < 4; ++i) out[i] = 0;
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(n >> (8 * i));
}

}  // namespace

void random_bytes(std::span<uint8_t> out) {
    ready();
    randombytes_buf(out.data(), out.size());
}

uint32_t random_u32() {
    ready();
    return randombytes_random();
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
    ready();
    std::array<uint8_t, 32> out{};
    crypto_hash_sha256(out.data(), ptr(data), data.size());
    return out;
}

Secret<32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    ready();
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, ptr(key), key.size());
    crypto_auth_hmacsha256_update(&st, ptr(data), data.size());
    Secret<32> out;
    crypto_auth_hmacsha256_final(&st, out.data());
    // The state is derived from the key, so it must not stay behind on the stack.
    wipe(&st, sizeof st);
    return out;
}

Result<void> hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                         std::span<const uint8_t> info, std::span<uint8_t> out) {
    // The block counter is a single byte that starts at 1, which limits the output to 255 blocks,
    // or 8160 bytes.
    if (out.size() > 255 * 32) return virodada::fail("HKDF output too long");
    ready();
    Secret<32> prk = hmac_sha256(salt, ikm);
    Secret<32> block;
    size_t block_len = 0;
    size_t done = 0;
    // Each block is the HMAC of the previous block, info and the counter; block_len is 0 at first
    // because there is no previous block. An output of 48 bytes takes two rounds, copying 32 bytes
    // and then 16.
    for (uint8_t counter = 1; done < out.size(); ++counter) {
        crypto_auth_hmacsha256_state st;
        crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
        crypto_auth_hmacsha256_update(&st, block.data(), block_len);
        crypto_auth_hmacsha256_update(&st, ptr(info), info.size());
        crypto_auth_hmacsha256_update(&st, &counter, 1);
        crypto_auth_hmacsha256_final(&st, block.data());
        wipe(&st, sizeof st);
        block_len = 32;
        size_t n = std::min<size_t>(32, out.size() - done);
        std::copy_n(block.data(), n, out.data() + done);
        done += n;
    }
    return {};
}

KeyPair generate_keypair() {
    ready();
    KeyPair kp;
    crypto_box_keypair(kp.public_key.data(), kp.secret.data());
    return kp;
}

Result<SecretKey> x25519(const SecretKey& own, std::span<const uint8_t, 32> peer) {
    ready();
    SecretKey out;
    if (crypto_scalarmult(out.data(), own.data(), peer.data()) != 0) {
        return virodada::fail("invalid peer key");
    }
    return out;
}

// The result is the ciphertext with the 16-byte tag at its end. The caller must never use a nonce
// twice with the same key.
Result<std::vector<uint8_t>> aead_seal(const SecretKey& key, uint64_t nonce, std::span<const uint8_t> ad,
                                       std::span<const uint8_t> plaintext) {
    ready();
    uint8_t n[12];
    nonce_bytes(nonce, n);
    std::vector<uint8_t> out(plaintext.size() + kTagSize);
    unsigned long long len = 0;
    if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, ptr(plaintext), plaintext.size(), ptr(ad),
                                                  ad.size(), nullptr, n, key.data()) != 0) {
        return virodada::fail("encryption failed");
    }
    out.resize(len);
    return out;
}

Result<std::vector<uint8_t>> aead_open(const SecretKey& key, uint64_t nonce, std::span<const uint8_t> ad,
                                       std::span<const uint8_t> ciphertext) {
    ready();
    // Without this check the subtraction below would wrap round to a huge size. Exactly 16 bytes
    // is a valid length and opens to an empty plaintext.
    if (ciphertext.size() < kTagSize) return virodada::fail("decryption failed");
    uint8_t n[12];
    nonce_bytes(nonce, n);
    std::vector<uint8_t> out(ciphertext.size() - kTagSize);
    unsigned long long len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ptr(ciphertext), ciphertext.size(),
                                                  ptr(ad), ad.size(), n, key.data()) != 0) {
        return virodada::fail("decryption failed");
    }
    out.resize(len);
    return out;
}

}  // namespace virodada_pairing
