/*
 * Checks an ingest URL and a stream key together and returns the first problem; the URL comes
 * first because its application path is needed to look for the key inside it.
 */
#include "stream/config.hpp"

#include "base/utf8.hpp"
#include "stream/url.hpp"

namespace virodada::stream {

std::optional<std::string_view> StreamKey::check(std::string_view key, std::string_view url, std::string_view app) {
    if (key.empty()) return "stream key is empty";
    if (key.size() > kMaxKeyBytes) return "stream key is longer than 4096 bytes";
    // Steps by code point, not byte, so multi-byte characters are tested whole; malformed UTF-8
    // gets the same message.
    for (size_t i = 0; i < key.size();) {
        auto d = utf8::decode_at(key, i);
        if (!d || url::is_space_or_control(d->code_point)) return "stream key contains whitespace or control characters";
        i += d->length;
    }
    if (url::key_in_url(url, app, key)) return "ingest URL contains the stream key; enter the server URL only";
    return std::nullopt;
}

std::optional<std::string> check(std::string_view url, const secrets::RedactedText& key) {
    auto app = url::app(url);
    if (!app) return std::string(url::text(app.error()));
    if (auto problem = StreamKey::check(key.view(), url, *app)) return std::string(*problem);
    return std::nullopt;
}

}  // namespace virodada::stream
