/*
 * Turns a shared password into a shared key over libsodium's Ed25519 group. start draws a random
 * scalar x and builds the message x*B plus the password scalar times this side's blinding point.
 * finish removes the peer's blinding, multiplies by x and hashes the result with the password,
 * both identities and both points. The same object must serve both steps, because finish needs the
 * scalar and message made by start. A differing password raises no error here; the two sides
 * simply end with different keys.
 */
#include "libs/virodada-pairing/crypto/spake2.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "libs/virodada-pairing/crypto/crypto.hpp"

namespace virodada_pairing {

namespace {

// The group elements that python-spake2 hashes from the seeds "M" and "N";
// nobody knows their discrete logarithms. The cross-check test derives the
// same keys as that package, which pins these values.
constexpr std::array<uint8_t, 32> kM = {
    0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f, 0x8c, 0x78, 0x54, 0x96, 0x3b,
    0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6, 0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr std::array<uint8_t, 32> kN = {
    0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72, 0xea, 0xf9, 0xc3, 0xc6, 0x32,
    0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65, 0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

constexpr std::string_view kPasswordInfo = "SPAKE2 pw";

Result<Secret<32>> password_scalar(std::span<const uint8_t> password) {
    Secret<48> wide;
    TRY(hkdf_sha256({}, password, bytes_of(kPasswordInfo), wide.mut()));
    // The package reads the 48 bytes as one big-endian number; libsodium
    // reduces 64 little-endian bytes.
    Secret<64> le;
    // Byte 47 of wide, the least significant, lands in le[0]. Bytes 48 to 63 of le keep the zeros
    // from the constructor, so the number itself is unchanged.
    for (size_t i = 0; i < 48; ++i) le.data()[i] = wide.data()[47 - i];
    Secret<32> out;
    crypto_core_ed25519_scalar_reduce(out.data(), le.data());
    return out;
}

}  // namespace

Result<Spake2> Spake2::start(Side side, std::span<const uint8_t> password, std::span<const uint8_t> id_a,
                             std::span<const uint8_t> id_b) {
    if (sodium_init() < 0) return virodada::fail("libsodium could not start");
    Spake2 s;
    s.side_ = side;
    s.password_scalar_ = TRY(password_scalar(password));
    auto pw_hash = sha256(password);
    s.password_hash_ = Secret<32>(std::span<const uint8_t, 32>(pw_hash));
    wipe(pw_hash.data(), pw_hash.size());
    s.id_a_hash_ = sha256(id_a);
    s.id_b_hash_ = sha256(id_b);

    const auto& blind = side == Side::A ? kM : kN;
    Secret<32> xb;
    Secret<32> pw_blind;
    for (;;) {
        crypto_core_ed25519_scalar_random(s.scalar_.data());
        // The noclamp variants use the scalar exactly as given; clamping would alter its bits and
        // break the arithmetic that finish relies on. A failed multiplication draws a new scalar.
        if (crypto_scalarmult_ed25519_base_noclamp(xb.data(), s.scalar_.data()) == 0) break;
    }
    if (crypto_scalarmult_ed25519_noclamp(pw_blind.data(), s.password_scalar_.data(), blind.data()) != 0) {
        return virodada::fail("password blinding failed");
    }
    s.message_[0] = static_cast<uint8_t>(side);
    if (crypto_core_ed25519_add(s.message_.data() + 1, xb.data(), pw_blind.data()) != 0) {
        return virodada::fail("password blinding failed");
    }
    return s;
}

Result<SecretKey> Spake2::finish(std::span<const uint8_t> peer) const {
    const uint8_t other = side_ == Side::A ? static_cast<uint8_t>(Side::B) : static_cast<uint8_t>(Side::A);
    if (peer.size() != kSpake2MessageSize || peer[0] != other) return virodada::fail("peer is not the other side");
    const uint8_t* point = peer.data() + 1;
    // The side byte already stops a plain echo. This compares the point alone, so our point under
    // the other side's byte is refused too.
    if (std::memcmp(point, message_.data() + 1, 32) == 0) return virodada::fail("reflected message");
    if (crypto_core_ed25519_is_valid_point(point) != 1) return virodada::fail("invalid point");

    // The peer blinded with its own point, so the other constant is removed here. For side A, (y*B
    // + w*N) - w*N = y*B, and multiplying by x gives x*y*B, which side B reaches as well.
    const auto& unblind = side_ == Side::A ? kN : kM;
    Secret<32> pw_unblind;
    Secret<32> diff;
    Secret<32> k;
    if (crypto_scalarmult_ed25519_noclamp(pw_unblind.data(), password_scalar_.data(), unblind.data()) != 0 ||
        crypto_core_ed25519_sub(diff.data(), point, pw_unblind.data()) != 0 ||
        crypto_scalarmult_ed25519_noclamp(k.data(), scalar_.data(), diff.data()) != 0) {
        return virodada::fail("invalid point");
    }

    // X is side A's point and Y side B's on both ends; hashing in the order "mine, theirs" would
    // give the two sides different keys.
    const uint8_t* x_msg = side_ == Side::A ? message_.data() + 1 : point;
    const uint8_t* y_msg = side_ == Side::A ? point : message_.data() + 1;
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, password_hash_.data(), 32);
    crypto_hash_sha256_update(&st, id_a_hash_.data(), 32);
    crypto_hash_sha256_update(&st, id_b_hash_.data(), 32);
    crypto_hash_sha256_update(&st, x_msg, 32);
    crypto_hash_sha256_update(&st, y_msg, 32);
    crypto_hash_sha256_update(&st, k.data(), 32);
    SecretKey key;
    crypto_hash_sha256_final(&st, key.data());
    wipe(&st, sizeof st);
    return key;
}

}  // namespace virodada_pairing
