/*
 * Builds signed release feeds for tests, with two signers that can be checked against each other.
 * A record is dumped to text once, and those same bytes are both signed and base64-coded into the
 * envelope. signed_feed takes the bytes to sign from um::signed_bytes, while signed_feed_by_nacl
 * joins tag, key id and payload itself in Python, so both verify only if the two layouts agree.
 */
#include "updates/signer.hpp"

#include <sodium.h>

#include <stdexcept>

#include "base/sys/child.hpp"
#include "updates/updates.hpp"

namespace vd_test::updates {

Signer::Signer() {
    // A repeated sodium_init returns 1, so only a negative result is a failure and a test can make
    // several signers.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    crypto_sign_keypair(pk.data(), sk.data());
}

std::string Signer::public_hex() const {
    // Two hex digits for each of the 32 key bytes, plus the terminating NUL.
    char out[65];
    sodium_bin2hex(out, sizeof out, pk.data(), pk.size());
    return out;
}

um::TrustedKey Signer::trusted(const std::string& id, um::Channel channel) const {
    return um::TrustedKey{id, pk, channel};
}

std::string Signer::sign(std::string_view message) const {
    std::string sig(64, '\0');
    // The length output may be null because an Ed25519 signature is always 64 bytes, the size
    // `sig` already has.
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk.data());
    return sig;
}

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a terminating NUL: 3 bytes give 5, of which 4 are text. Left in,
    // it would end up inside the JSON string.
    out.resize(out.size() - 1);
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char d[32];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char out[65];
    sodium_bin2hex(out, sizeof out, d, sizeof d);
    return out;
}

nlohmann::ordered_json release_json(const std::string& host, const std::string& artifact) {
    std::string arch(virodada::updates::installation_arch());
    return {
        {"schema", 1},
        {"product", "virodada"},
        {"version", "1.4.0"},
        {"build", 57},
        {"channel", "stable"},
        {"os", "linux"},
        {"arch", arch},
        {"minimum_os", "2.31"},
        {"artifact_url", "https://" + host + "/releases/virodada-1.4.0-b57-linux-" + arch + ".tar.gz"},
        {"artifact_size", artifact.size()},
        {"artifact_sha256", sha256_hex(artifact)},
        {"notes_url", "https://" + host + "/releases/1.4.0"},
    };
}

std::string envelope(const std::string& key_id, std::string_view payload, std::string_view signature) {
    return nlohmann::ordered_json{{"key_id", key_id}, {"payload", base64(payload)}, {"signature", base64(signature)}}
        .dump();
}

std::string signed_feed(const Signer& signer, const std::string& key_id, const nlohmann::ordered_json& release) {
    // Keep this one string for both signing and encoding; the signature covers its exact bytes,
    // key order included.
    std::string payload = release.dump();
    return envelope(key_id, payload, signer.sign(um::signed_bytes(key_id, payload)));
}

std::string signed_feed_by_nacl(const Signer& signer, const std::string& key_id, const std::string& payload) {
    // libsodium's secret key is the 32-byte seed followed by the public key.
    char seed[65];
    sodium_bin2hex(seed, sizeof seed, signer.sk.data(), 32);
    // The doubled backslashes leave the NUL escapes for Python to read; a real NUL would cut the
    // script short as an argument.
    std::string script =
        "import sys, base64, json, nacl.signing\n"
        "seed, tag, key_id = bytes.fromhex(sys.argv[1]), sys.argv[2].encode(), sys.argv[3]\n"
        "payload = bytes.fromhex(sys.argv[4])\n"
        "message = tag + b'\\0' + key_id.encode() + b'\\0' + payload\n"
        "sig = nacl.signing.SigningKey(seed).sign(message).signature\n"
        "print(json.dumps({'key_id': key_id, 'payload': base64.b64encode(payload).decode(),\n"
        "                  'signature': base64.b64encode(sig).decode()}))\n";
    // The payload travels as hex since an argument cannot hold a NUL byte.
    std::string payload_hex(payload.size() * 2 + 1, '\0');
    sodium_bin2hex(payload_hex.data(), payload_hex.size(), reinterpret_cast<const unsigned char*>(payload.data()),
                   payload.size());
    payload_hex.pop_back();
    // With -c, sys.argv[0] is "-c" itself, so the seed arrives as sys.argv[1].
    auto run = virodada::sys::run_to_completion(
        {"/usr/bin/python3", "-c", script, seed, std::string(um::domain_tag()), key_id, payload_hex});
    if (!run || !run->status.success()) throw std::runtime_error("python3-nacl signer failed");
    // Python's print ends the envelope with a newline, which signed_feed's result lacks.
    return run->out;
}

}  // namespace vd_test::updates
