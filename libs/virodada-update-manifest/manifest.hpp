#pragma once
// The signed update feed document and its verification. Everything here is
// pure: the caller fetches the document, knows the installation's facts and
// reads the downloaded archive; this decides whether they may be trusted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace virodada_update_manifest {

using virodada::Error;
using virodada::Result;

inline constexpr size_t kMaxDocumentBytes = 65536;
inline constexpr size_t kMaxPayloadBytes = 32768;
inline constexpr size_t kArtifactChunkBytes = 65536;
inline constexpr size_t kDomainTagBytes = 27;

enum class Channel { Test, Stable };

Result<Channel> channel_from_name(std::string_view name);
std::string_view channel_name(Channel c);

struct TrustedKey {
    std::string id;
    std::array<uint8_t, 32> key{};
    Channel channel = Channel::Stable;

    static Result<TrustedKey> from_hex(std::string_view id, std::string_view hex, Channel channel);
};

struct Envelope {
    std::string key_id;
    std::string payload;    // Base64
    std::string signature;  // Base64
};

struct Release {
    uint32_t schema = 0;
    std::string product;
    std::string version;
    uint64_t build = 0;
    Channel channel = Channel::Stable;
    std::string os;
    std::string arch;
    std::string minimum_os;
    std::string artifact_url;
    uint64_t artifact_size = 0;
    std::string artifact_sha256;
    std::string notes_url;

    bool operator==(const Release&) const = default;
};

struct Installation {
    std::string os;
    std::string arch;
    std::string os_version;
    std::string host;
    uint64_t build = 0;
    Channel channel = Channel::Stable;
};

struct ManifestVerdict {
    enum Kind { Current, Newer } kind = Current;
    Release release;
};

// A release URL as the URL parser normalised it.
struct HttpsUrl {
    std::string text;  // the whole URL, as it is to be fetched
    std::string host;  // lower case
    std::string path;
};

// The build's domain tag, the head of every signed byte string.
std::string_view domain_tag();

Result<ManifestVerdict> verify_manifest(std::string_view document, std::span<const TrustedKey> keys,
                                        const Installation& installation);
Result<void> validate_release(const Release& release);
Result<HttpsUrl> https_url(std::string_view text, std::optional<std::string_view> expected_host);
Result<std::vector<uint64_t>> dotted_version(std::string_view text, size_t parts);
Result<std::array<uint64_t, 3>> os_version(std::string_view text);
std::string signed_bytes(std::string_view key_id, std::string_view payload);

// The two JSON records on their own, as verify_manifest reads them.
Result<Envelope> parse_envelope(std::string_view document);
Result<Release> parse_release(std::string_view payload);

// Returns the bytes read into the buffer, 0 at the end, or an error.
using ByteReader = std::function<Result<size_t>(std::span<std::byte>)>;
Result<void> verify_artifact(const ByteReader& read, const Release& release);

}  // namespace virodada_update_manifest
