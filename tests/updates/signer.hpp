#pragma once
// Signed update feeds made at test time: a release record, its envelope, and
// signatures made with libsodium or, independently, with python3-nacl.

#include <array>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "libs/virodada-update-manifest/manifest.hpp"

namespace vd_test::updates {

namespace um = virodada_update_manifest;

struct Signer {
    Signer();  // a fresh key pair
    std::array<uint8_t, 32> pk{};
    std::array<uint8_t, 64> sk{};

    std::string public_hex() const;
    um::TrustedKey trusted(const std::string& id, um::Channel channel = um::Channel::Stable) const;
    // The detached signature of `message`.
    std::string sign(std::string_view message) const;
};

std::string base64(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// A valid record for `host`: version 1.4.0, build 57, stable, linux on this
// machine's architecture, needing glibc 2.31, an archive of `artifact`.
nlohmann::ordered_json release_json(const std::string& host, const std::string& artifact = "archive bytes");

// The envelope for `payload` under `key_id`, with the signature given.
std::string envelope(const std::string& key_id, std::string_view payload, std::string_view signature);
// The envelope of a record signed by `signer` over the build's signed bytes.
std::string signed_feed(const Signer& signer, const std::string& key_id, const nlohmann::ordered_json& release);

// The same, signed by python3-nacl from the secret key's seed.
std::string signed_feed_by_nacl(const Signer& signer, const std::string& key_id, const std::string& payload);

}  // namespace vd_test::updates
