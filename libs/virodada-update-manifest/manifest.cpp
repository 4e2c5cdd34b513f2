/*
 * Decides whether a signed update manifest applies to an installation, and later whether the
 * downloaded artifact is the one it describes. The document is a JSON envelope whose Base64
 * payload is a second JSON object. The signature over the decoded payload is checked before that
 * inner object is parsed, then its fields are validated and compared with the installation. The
 * release that results supplies the size and digest for the artifact check, so verify_manifest
 * must succeed before its release is passed to verify_artifact.
 */
#include "libs/virodada-update-manifest/manifest.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>

#include "base/json.hpp"
#include "base/hex.hpp"

#ifndef VD_UPDATE_DOMAIN_TAG
#error "VD_UPDATE_DOMAIN_TAG is a build setting (cmake/update-settings.cmake)"
#endif
// sizeof counts the literal's terminating NUL, hence the subtraction.
static_assert(sizeof(VD_UPDATE_DOMAIN_TAG) - 1 == virodada_update_manifest::kDomainTagBytes,
              "the update domain tag is 27 ASCII bytes");

namespace virodada_update_manifest {

using virodada::context;
using virodada::fail;
using virodada::failf;
namespace json = virodada::json;

namespace {

// Called ahead of the libsodium point, signature and hash operations; call_once makes concurrent
// first calls wait for one initialisation.
void sodium_ready() {
    static std::once_flag once;
    std::call_once(once, [] { [[maybe_unused]] int ready = sodium_init(); });
}

// The narrow alphabet also keeps NUL out of ids, which signed_bytes relies on for its separators.
bool key_id_ok(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts both letter cases, so a caller that needs lower case must check it separately. For "0g"
// the error names offset 1.
Result<std::string> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return fail("odd number of hexadecimal digits");
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return failf("invalid hexadecimal digit at offset {}", hi < 0 ? i : i + 1);
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

using virodada::hex_lower;

// Standard alphabet, "=" padding required, no stray bits, nothing ignored.
Result<std::string> base64_decode(std::string_view text) {
    // Four characters give at most three bytes, and the extra three cover a partial last group. An
    // 88-character signature gets 69 bytes of room for its 64.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    // The first null pointer means no characters are skipped. The second, in place of an end
    // pointer, makes libsodium fail if it stops before the end of the text.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return fail("not padded standard Base64");
    }
    out.resize(len);
    return out;
}

// One JSON object with exactly the members named, each present once.
Result<json::json> strict_object(std::string_view bytes, std::initializer_list<std::string_view> members) {
    json::json doc = TRY(json::parse_strict(bytes));
    if (!doc.is_object()) return fail("expected a JSON object");
    std::set<std::string_view> allowed(members);
    for (const auto& [name, value] : doc.items()) {
        if (!allowed.contains(name)) return failf("unknown field `{}`", name);
    }
    // The member readers below use at() without a lookup check, so they depend on every name
    // having been confirmed here.
    for (std::string_view name : members) {
        if (!doc.contains(name)) return failf("missing field `{}`", name);
    }
    return doc;
}

Result<std::string> string_member(const json::json& obj, const char* key) {
    const auto& v = obj.at(key);
    if (!v.is_string()) return failf("invalid type for `{}`: expected a string", key);
    return v.get<std::string>();
}

Result<uint64_t> u64_member(const json::json& obj, const char* key) {
    const auto& v = obj.at(key);
    // Accepts a non-negative value whichever integer kind the parser stored it as; negative
    // numbers and floating-point forms such as 1.0 are refused.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
        return failf("invalid type for `{}`: expected an unsigned 64-bit integer", key);
    }
    return v.get<uint64_t>();
}

}  // namespace

Result<Channel> channel_from_name(std::string_view name) {
    if (name == "test") return Channel::Test;
    if (name == "stable") return Channel::Stable;
    return failf("unknown variant `{}`, expected `test` or `stable`", name);
}

std::string_view channel_name(Channel c) { return c == Channel::Test ? "test" : "stable"; }

std::string_view domain_tag() { return VD_UPDATE_DOMAIN_TAG; }

// Turns a hexadecimal public key into a key bound to one id and one channel. The length is checked
// before the copy, which reads exactly 32 bytes.
Result<TrustedKey> TrustedKey::from_hex(std::string_view id, std::string_view hex, Channel channel) {
    if (!key_id_ok(id)) return fail("invalid update key id");
    std::string bytes = TRY_CTX(hex_decode(hex), "invalid update public key hex");
    if (bytes.size() != 32) return fail("invalid update public key length");
    sodium_ready();
    TrustedKey key{std::string(id), {}, channel};
    std::memcpy(key.key.data(), bytes.data(), 32);
    // libsodium's point check also refuses small-order points, which no
    // honest signer's key is.
    if (crypto_core_ed25519_is_valid_point(key.key.data()) != 1) {
        return std::unexpected(Error("not a valid Ed25519 point of the main subgroup")
                                   .add_context("invalid update public key"));
    }
    return key;
}

// Builds the exact message the signature covers: tag, NUL, key id, NUL, decoded payload. The
// separators fix where the id ends, so id "ab" with payload "c" cannot yield the same bytes as id
// "a" with payload "bc". Any change to this layout invalidates existing signatures.
std::string signed_bytes(std::string_view key_id, std::string_view payload) {
    std::string out;
    out.reserve(domain_tag().size() + key_id.size() + payload.size() + 2);
    out.append(domain_tag());
    out.push_back('\0');
    out.append(key_id);
    out.push_back('\0');
    out.append(payload);
    return out;
}

// Only the outer shape is checked; payload and signature are still Base64 text in the result.
Result<Envelope> parse_envelope(std::string_view document) {
    json::json doc = TRY(strict_object(document, {"key_id", "payload", "signature"}));
    Envelope e;
    e.key_id = TRY(string_member(doc, "key_id"));
    e.payload = TRY(string_member(doc, "payload"));
    e.signature = TRY(string_member(doc, "signature"));
    return e;
}

// Checks types and the set of fields, while the meaning of the values is left to validate_release.
// A new field in the payload is refused as unknown until it is added to this list.
Result<Release> parse_release(std::string_view payload) {
    json::json doc = TRY(strict_object(payload, {"schema", "product", "version", "build", "channel", "os", "arch",
                                                 "minimum_os", "artifact_url", "artifact_size", "artifact_sha256",
                                                 "notes_url"}));
    Release r;
    uint64_t schema = TRY(u64_member(doc, "schema"));
    // Range check before the cast; otherwise 4294967297 would be truncated to 1 and pass as the
    // supported schema.
    if (schema > UINT32_MAX) return fail("invalid value for `schema`: out of the unsigned 32-bit range");
    r.schema = static_cast<uint32_t>(schema);
    r.product = TRY(string_member(doc, "product"));
    r.version = TRY(string_member(doc, "version"));
    r.build = TRY(u64_member(doc, "build"));
    r.channel = TRY(channel_from_name(TRY(string_member(doc, "channel"))));
    r.os = TRY(string_member(doc, "os"));
    r.arch = TRY(string_member(doc, "arch"));
    r.minimum_os = TRY(string_member(doc, "minimum_os"));
    r.artifact_url = TRY(string_member(doc, "artifact_url"));
    r.artifact_size = TRY(u64_member(doc, "artifact_size"));
    r.artifact_sha256 = TRY(string_member(doc, "artifact_sha256"));
    r.notes_url = TRY(string_member(doc, "notes_url"));
    return r;
}

// Splits on dots into exactly the requested number of decimal values: "1.20.3" with 3 parts gives
// 1, 20, 3. Leading zeros are accepted, so "01" reads as 1.
Result<std::vector<uint64_t>> dotted_version(std::string_view text, size_t parts) {
    std::vector<uint64_t> out;
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        std::string_view piece = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // An empty piece catches "1..3", a leading dot and a trailing dot. The digit test also
        // refuses signs and spaces.
        if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return fail("invalid numeric version");
        }
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
        // The piece is all digits by now, so a failure here means overflow, as with
        // 18446744073709551616.
        if (ec != std::errc() || end != piece.data() + piece.size()) {
            return std::unexpected(Error(fmt::format("number too large: {}", piece)).add_context("invalid numeric version"));
        }
        out.push_back(n);
        // Stops at the first surplus part, so a long input cannot grow the vector further.
        if (out.size() > parts) return fail("invalid numeric version");
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (out.size() != parts) return fail("invalid numeric version");
    return out;
}

// Pads a two-part version with zero, so "14.2" becomes {14, 2, 0} and compares equal to "14.2.0".
Result<std::array<uint64_t, 3>> os_version(std::string_view text) {
    auto dots = static_cast<size_t>(std::count(text.begin(), text.end(), '.'));
    if (dots != 1 && dots != 2) return fail("invalid operating system version");
    std::vector<uint64_t> parts = TRY(dotted_version(text, dots + 1));
    std::array<uint64_t, 3> out{};
    std::copy(parts.begin(), parts.end(), out.begin());
    return out;
}

// Checks the release on its own terms, without reference to any installation; verify_manifest does
// that comparison afterwards.
Result<void> validate_release(const Release& r) {
    if (r.schema != 1 || r.product != "virodada" || r.build == 0) return fail("invalid update identity");
    TRY(dotted_version(r.version, 3));
    if (r.os.empty() || r.arch.empty() || r.artifact_size == 0) return fail("missing update platform or artifact");
    TRY(os_version(r.minimum_os));
    std::string digest = TRY_CTX(hex_decode(r.artifact_sha256), "invalid artifact digest");
    // Encoding the bytes again and comparing refuses upper-case digests. verify_artifact compares
    // digests as lower-case text, so such a digest could never match there.
    if (digest.size() != 32 ||
        hex_lower(std::span(reinterpret_cast<const uint8_t*>(digest.data()), digest.size())) != r.artifact_sha256) {
        return fail("invalid artifact digest");
    }
    HttpsUrl artifact = TRY(https_url(r.artifact_url, std::nullopt));
    // Version 1.2.3 with build 45 requires "1.2.3-b45-" in the path. The final hyphen keeps build
    // 45 from matching a path for build 456.
    if (artifact.path.find(fmt::format("{}-b{}-", r.version, r.build)) == std::string::npos) {
        return fail("update artifact URL must include its version and build");
    }
    // The notes URL is checked against the artifact's host, whichever host that is.
    TRY(https_url(r.notes_url, artifact.host));
    return {};
}

// Returns Newer or Current with the release, and an error for everything else, including an older
// build. The order matters: size limits and decoding come first, then key choice and signature,
// and only then are the payload's fields read.
Result<ManifestVerdict> verify_manifest(std::string_view document, std::span<const TrustedKey> keys,
                                        const Installation& inst) {
    if (document.size() > kMaxDocumentBytes) return fail("signed update manifest is too large");
    Envelope env = TRY_CTX(parse_envelope(document), "invalid update manifest");
    if (!key_id_ok(env.key_id)) return fail("invalid update key id");
    std::string payload = TRY_CTX(base64_decode(env.payload), "invalid update payload encoding");
    if (payload.size() > kMaxPayloadBytes) return fail("update payload is too large");
    std::string signature = TRY_CTX(base64_decode(env.signature), "invalid update signature encoding");
    if (signature.size() != crypto_sign_BYTES) {
        return std::unexpected(Error(fmt::format("expected {} bytes, got {}", crypto_sign_BYTES, signature.size()))
                                   .add_context("invalid update signature"));
    }
    // The channel compared is the installation's, as the payload's own claim is not yet verified.
    // A key for the test channel therefore cannot approve an update for a stable installation,
    // even when the ids match.
    auto key = std::find_if(keys.begin(), keys.end(),
                            [&](const TrustedKey& k) { return k.id == env.key_id && k.channel == inst.channel; });
    if (key == keys.end()) return fail("update signing key is not trusted for this channel");

    // libsodium's verifier is the strict one: it refuses small-order keys and
    // R points and a non-canonical S, besides checking the equation.
    sodium_ready();
    // Uses the decoded payload, not its Base64 text, so the signer must sign the decoded bytes
    // too.
    std::string message = signed_bytes(env.key_id, payload);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                    reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                    key->key.data()) != 0) {
        return std::unexpected(Error("Ed25519 verification failed").add_context("update signature is not trusted"));
    }

    Release release = TRY_CTX(parse_release(payload), "invalid signed update payload");
    TRY(validate_release(release));
    // The key's channel matched above, but the signed payload names its own channel and platform,
    // which must agree as well.
    if (release.channel != inst.channel || release.os != inst.os || release.arch != inst.arch) {
        return fail("update is for another channel or platform");
    }
    // Now both URLs are checked against the installation's host, which validate_release does not
    // know.
    TRY(https_url(release.artifact_url, inst.host));
    TRY(https_url(release.notes_url, inst.host));
    auto needed = TRY(os_version(release.minimum_os));
    auto running = TRY(os_version(inst.os_version));
    // Arrays compare element by element as numbers, so {14, 2, 0} is below {14, 10, 0}, which a
    // text comparison would get wrong.
    if (running < needed) return fail("update requires a newer operating system");
    if (release.build < inst.build) return fail("update build is older than installed");
    // The build number alone decides; the version string is not compared with the installed one.
    return ManifestVerdict{release.build == inst.build ? ManifestVerdict::Current : ManifestVerdict::Newer,
                           std::move(release)};
}

// Hashes the artifact in chunks as it is read, so memory use stays at one buffer whatever the
// size. A read of zero bytes ends the loop.
Result<void> verify_artifact(const ByteReader& read, const Release& release) {
    sodium_ready();
    crypto_hash_sha256_state sha;
    crypto_hash_sha256_init(&sha);
    std::vector<std::byte> buf(kArtifactChunkBytes);
    uint64_t total = 0;
    for (;;) {
        size_t n = TRY_CTX(read(buf), "read update artifact");
        if (n == 0) break;
        total += n;
        // Tested on every chunk, so an endless or oversized source is cut off at the first chunk
        // past the signed size.
        if (total > release.artifact_size) return fail("update artifact exceeds signed size");
        crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(buf.data()), n);
    }
    std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&sha, digest.data());
    // The loop only catches excess, so a short artifact is detected here, where size and digest
    // must both match.
    if (total != release.artifact_size || hex_lower(digest) != release.artifact_sha256) {
        return fail("update artifact does not match the signed manifest");
    }
    return {};
}

}  // namespace virodada_update_manifest
