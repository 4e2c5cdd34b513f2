#pragma once
// SPAKE2 over the Ed25519 group in its two-sided form, built to agree with
// the construction of the widely used python "spake2" package: blinding
// points M and N hashed from the seeds "M" and "N", the password scalar from
// HKDF-SHA256 (info "SPAKE2 pw", 48 bytes, big-endian, reduced mod L), and
// the key SHA-256(SHA-256(pw) | SHA-256(idA) | SHA-256(idB) | X | Y | K).
// A message is a side byte ('A' or 'B') and a compressed point.

#include <array>
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "libs/virodada-pairing/crypto/secret.hpp"

namespace virodada_pairing {

using virodada::Result;

inline constexpr size_t kSpake2MessageSize = 33;

class Spake2 {
public:
    enum class Side : uint8_t { A = 0x41, B = 0x42 };

    static Result<Spake2> start(Side side, std::span<const uint8_t> password, std::span<const uint8_t> id_a,
                                std::span<const uint8_t> id_b);

    const std::array<uint8_t, kSpake2MessageSize>& message() const { return message_; }
    // The peer must be the other side, carry a valid point of the prime-order
    // subgroup and not be our own message sent back.
    Result<SecretKey> finish(std::span<const uint8_t> peer) const;

private:
    Side side_ = Side::A;
    Secret<32> scalar_;
    Secret<32> password_scalar_;
    Secret<32> password_hash_;
    std::array<uint8_t, 32> id_a_hash_{};
    std::array<uint8_t, 32> id_b_hash_{};
    std::array<uint8_t, kSpake2MessageSize> message_{};
};

}  // namespace virodada_pairing
