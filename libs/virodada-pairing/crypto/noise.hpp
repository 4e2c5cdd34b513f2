#pragma once
// The Noise handshake Noise_IK_25519_ChaChaPoly_SHA256 (the Noise protocol framework,
// revision 34) and its transport keys. The transport is used with explicit
// per-direction counters, so after the split only the two keys are kept.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "libs/virodada-pairing/crypto/crypto.hpp"

namespace virodada_pairing {

inline constexpr std::string_view kNoiseProtocolName = "Noise_IK_25519_ChaChaPoly_SHA256";

// The keys of both directions after the handshake.
struct TransportKeys {
    SecretKey send;
    SecretKey receive;
};

class NoiseHandshake {
public:
    static NoiseHandshake initiator(std::span<const uint8_t> prologue, const KeyPair& own, const Key& responder);
    static NoiseHandshake responder(std::span<const uint8_t> prologue, const KeyPair& own);

    // The next handshake message with `payload`; fails when it is not this
    // side's turn.
    Result<std::vector<uint8_t>> write_message(std::span<const uint8_t> payload);
    // Processes the peer's next message and returns its payload.
    Result<std::vector<uint8_t>> read_message(std::span<const uint8_t> message);

    bool finished() const { return step_ == 2; }
    // The initiator's static key as the responder learned it.
    const std::optional<Key>& remote_static() const { return rs_; }
    // Only after both messages.
    Result<TransportKeys> split() const;

    // Tests replay published vectors, which fix the ephemeral keys.
    void set_ephemeral(const KeyPair& e) { fixed_e_ = e; }

private:
    void mix_hash(std::span<const uint8_t> data);
    void mix_key(std::span<const uint8_t> ikm);
    Result<std::vector<uint8_t>> encrypt_and_hash(std::span<const uint8_t> plaintext);
    Result<std::vector<uint8_t>> decrypt_and_hash(std::span<const uint8_t> ciphertext);
    KeyPair new_ephemeral();

    bool initiator_ = false;
    int step_ = 0;  // handshake messages processed
    std::array<uint8_t, 32> h_{};
    SecretKey ck_;
    SecretKey k_;
    bool has_key_ = false;
    uint64_t n_ = 0;
    KeyPair s_;
    KeyPair e_;
    std::optional<KeyPair> fixed_e_;
    std::optional<Key> rs_;
    std::optional<Key> re_;
};

}  // namespace virodada_pairing
