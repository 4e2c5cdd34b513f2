/*
 * Runs a two-message Noise handshake with the tokens of the IK pattern, in which the initiator
 * knows the responder's static key beforehand. Both sides keep a running hash h_ and a chaining
 * key ck_, and must mix the same values in the same order or the next decryption fails. The
 * initiator writes and then reads, the responder reads and then writes, and split finally turns
 * ck_ into one key per direction.
 */
#include "libs/virodada-pairing/crypto/noise.hpp"

#include <sodium.h>

namespace virodada_pairing {

namespace {

// HKDF as the Noise protocol framework defines it, with two outputs.
void noise_hkdf(const SecretKey& ck, std::span<const uint8_t> ikm, SecretKey& out1, SecretKey& out2) {
    // The second output is keyed by temp over the first output followed by 0x02, hence the 33-byte
    // buffer.
    Secret<32> temp = hmac_sha256(ck.view(), ikm);
    uint8_t one = 0x01;
    out1 = hmac_sha256(temp.view(), {&one, 1});
    Secret<33> second;
    std::copy_n(out1.data(), 32, second.data());
    second.data()[32] = 0x02;
    out2 = hmac_sha256(temp.view(), second.view());
}

}  // namespace

NoiseHandshake NoiseHandshake::initiator(std::span<const uint8_t> prologue, const KeyPair& own, const Key& responder) {
    NoiseHandshake hs;
    hs.initiator_ = true;
    // The protocol name is exactly 32 bytes, the hash length, so it is h as is.
    std::copy(kNoiseProtocolName.begin(), kNoiseProtocolName.end(), hs.h_.begin());
    std::copy(hs.h_.begin(), hs.h_.end(), hs.ck_.data());
    hs.mix_hash(prologue);
    hs.s_ = own;
    hs.rs_ = responder;
    hs.mix_hash(responder);  // pre-message: <- s
    return hs;
}

NoiseHandshake NoiseHandshake::responder(std::span<const uint8_t> prologue, const KeyPair& own) {
    NoiseHandshake hs;
    std::copy(kNoiseProtocolName.begin(), kNoiseProtocolName.end(), hs.h_.begin());
    std::copy(hs.h_.begin(), hs.h_.end(), hs.ck_.data());
    hs.mix_hash(prologue);
    hs.s_ = own;
    // The same key that the initiator mixes in as `responder`; with another key or prologue the
    // hashes differ and the first message does not open.
    hs.mix_hash(own.public_key);
    return hs;
}

void NoiseHandshake::mix_hash(std::span<const uint8_t> data) {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, h_.data(), h_.size());
    if (!data.empty()) crypto_hash_sha256_update(&st, data.data(), data.size());
    crypto_hash_sha256_final(&st, h_.data());
}

void NoiseHandshake::mix_key(std::span<const uint8_t> ikm) {
    SecretKey ck;
    SecretKey k;
    noise_hkdf(ck_, ikm, ck, k);
    ck_ = ck;
    k_ = k;
    has_key_ = true;
    // The count can restart because the key is new, so no nonce repeats under one key.
    n_ = 0;
}

Result<std::vector<uint8_t>> NoiseHandshake::encrypt_and_hash(std::span<const uint8_t> plaintext) {
    std::vector<uint8_t> out;
    if (has_key_) {
        // h_ is the associated data here, which ties each ciphertext to everything mixed in before
        // it.
        out = TRY(aead_seal(k_, n_++, h_, plaintext));
    } else {
        out.assign(plaintext.begin(), plaintext.end());
    }
    mix_hash(out);
    return out;
}

Result<std::vector<uint8_t>> NoiseHandshake::decrypt_and_hash(std::span<const uint8_t> ciphertext) {
    std::vector<uint8_t> out;
    if (has_key_) {
        out = TRY(aead_open(k_, n_, h_, ciphertext));
        ++n_;
    } else {
        out.assign(ciphertext.begin(), ciphertext.end());
    }
    // The ciphertext is hashed, not the plaintext, to match what encrypt_and_hash mixed in on the
    // other side.
    mix_hash(ciphertext);
    return out;
}

KeyPair NoiseHandshake::new_ephemeral() { return fixed_e_ ? *fixed_e_ : generate_keypair(); }

Result<std::vector<uint8_t>> NoiseHandshake::write_message(std::span<const uint8_t> payload) {
    // step_ counts finished messages: the initiator writes at 0 and reads at 1, the responder the
    // reverse, so both stand at 2 for split.
    if (step_ != (initiator_ ? 0 : 1)) return virodada::fail("handshake message out of turn");
    std::vector<uint8_t> msg;
    e_ = new_ephemeral();
    msg.insert(msg.end(), e_.public_key.begin(), e_.public_key.end());
    mix_hash(e_.public_key);
    if (initiator_) {
        // -> e, es, s, ss
        mix_key(TRY(x25519(e_.secret, *rs_)).view());
        auto enc_s = TRY(encrypt_and_hash(s_.public_key));
        msg.insert(msg.end(), enc_s.begin(), enc_s.end());
        mix_key(TRY(x25519(s_.secret, *rs_)).view());
    } else {
        // <- e, ee, se
        mix_key(TRY(x25519(e_.secret, *re_)).view());
        // Gives the same shared value as the initiator's x25519 of its static secret and re.
        mix_key(TRY(x25519(e_.secret, *rs_)).view());
    }
    auto body = TRY(encrypt_and_hash(payload));
    msg.insert(msg.end(), body.begin(), body.end());
    ++step_;
    return msg;
}

Result<std::vector<uint8_t>> NoiseHandshake::read_message(std::span<const uint8_t> message) {
    if (step_ != (initiator_ ? 1 : 0)) return virodada::fail("handshake message out of turn");
    // The reply has at least a 32-byte ephemeral key and the payload's tag, 48 bytes; the first
    // message adds a sealed static key of 48, making 96.
    size_t need = initiator_ ? 32 + kTagSize : 32 + 32 + kTagSize + kTagSize;
    if (message.size() < need) return virodada::fail("handshake message too short");
    Key re{};
    std::copy_n(message.begin(), 32, re.begin());
    re_ = re;
    mix_hash(re);
    auto rest = message.subspan(32);
    if (!initiator_) {
        // -> e, es, s, ss
        mix_key(TRY(x25519(s_.secret, re)).view());
        // The initiator's static key arrives sealed under the es key. Mixing ss afterwards means
        // that the payload opens only if the sender holds that key's secret.
        auto s = TRY(decrypt_and_hash(rest.first(32 + kTagSize)));
        Key rs{};
        std::copy_n(s.begin(), 32, rs.begin());
        rs_ = rs;
        rest = rest.subspan(32 + kTagSize);
        mix_key(TRY(x25519(s_.secret, rs)).view());
    } else {
        // <- e, ee, se
        mix_key(TRY(x25519(e_.secret, re)).view());
        mix_key(TRY(x25519(s_.secret, re)).view());
    }
    auto payload = TRY(decrypt_and_hash(rest));
    ++step_;
    return payload;
}

Result<TransportKeys> NoiseHandshake::split() const {
    if (step_ != 2) return virodada::fail("handshake not finished");
    SecretKey k1;
    SecretKey k2;
    noise_hkdf(ck_, {}, k1, k2);
    TransportKeys t;
    // The first key serves initiator to responder, so one side's send key is the other's receive
    // key.
    t.send = initiator_ ? k1 : k2;
    t.receive = initiator_ ? k2 : k1;
    return t;
}

}  // namespace virodada_pairing
