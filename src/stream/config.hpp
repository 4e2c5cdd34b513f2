#pragma once
// The parameters of one live stream and the checks they pass before a
// publisher is started.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "secrets/redacted.hpp"

namespace virodada::stream {

inline constexpr size_t kMaxKeyBytes = 4096;

// The stream key: bytes in a buffer that is zeroed before it is freed.
class StreamKey {
public:
    StreamKey() = default;
    explicit StreamKey(std::string_view bytes) : bytes_(std::vector<uint8_t>(bytes.begin(), bytes.end())) {}
    explicit StreamKey(const secrets::RedactedText& text) : StreamKey(text.view()) {}

    std::string_view view() const { return bytes_.view(); }
    bool empty() const { return bytes_.empty(); }
    // The text with the key, plain or percent-encoded, shown as "•••".
    std::string scrub(std::string_view text) const { return bytes_.scrub(text); }

    // The key's first problem against the URL and its application path.
    static std::optional<std::string_view> check(std::string_view key, std::string_view url, std::string_view app);

private:
    secrets::RedactedBytes bytes_;
};

struct StreamConfig {
    std::string url;
    StreamKey key;
    std::optional<std::filesystem::path> publisher;
    std::optional<std::filesystem::path> ca_file;
    std::optional<uint32_t> max_queue_ms;
    std::optional<uint32_t> give_up_after;
    uint32_t bitrate_kbps = 4500;
    uint32_t max_height = 1080;
};


// The first problem of an ingest URL and key, as the user is shown it.
std::optional<std::string> check(std::string_view url, const secrets::RedactedText& key);

}  // namespace virodada::stream
