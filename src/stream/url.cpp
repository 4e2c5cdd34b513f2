/*
 * Splits an ingest URL far enough to check its host and port and isolate its single path segment,
 * then judges whether the URL seems to hold the stream key. `app` returns a view into the text it
 * was given, which must outlive the result, and `key_in_url` takes that view along with the whole
 * URL. Nothing is trimmed here: a leading space already fails the scheme test.
 */
#include "stream/url.hpp"

#include "base/utf8.hpp"

namespace virodada::stream::url {

std::string_view text(UrlError e) {
    switch (e) {
    case UrlError::Scheme: return "ingest URL must start with rtmp:// or rtmps://";
    case UrlError::Host: return "ingest URL has no valid host";
    case UrlError::Port: return "ingest URL has an invalid port";
    case UrlError::UserInfo: return "ingest URL must not contain user credentials";
    case UrlError::QueryOrFragment: return "ingest URL must not contain a query or fragment";
    case UrlError::NoApp: return "ingest URL needs an application path, as in rtmp://host/app";
    case UrlError::KeyInPath:
        return "ingest URL has more than one path segment; enter the server URL without the stream key";
    }
    return {};
}

bool is_space_or_control(char32_t c) { return utf8::is_white_space(c) || c <= 31 || (c >= 127 && c <= 159); }

namespace {

bool valid_port(std::string_view p) {
    if (p.starts_with('+')) p.remove_prefix(1);
    // At most five characters remain after an optional plus sign, so the sum cannot overflow.
    // "+1935" and "00080" pass; "0", "65536" and "000080" do not.
    if (p.empty() || p.size() > 5) return false;
    unsigned v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
    }
    return v >= 1 && v <= 65535;
}

bool valid_host(std::string_view h) {
    if (h.empty()) return false;
    for (char c : h) {
        // This checks characters, not the form of an address. The colon is allowed for IPv6 text
        // taken out of its brackets.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool has_space_or_control(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto d = utf8::decode_at(s, i);
        if (!d) return true;
        if (is_space_or_control(d->code_point)) return true;
        // Stepping by whole code points matters: the second byte of "À" is 128, which would pass
        // for a control character if bytes were tested singly. Text that cannot be decoded counts
        // as a hit.
        i += d->length;
    }
    return false;
}

}  // namespace

std::expected<std::string_view, UrlError> app(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("rtmps://")) {
        rest = url.substr(8);
    } else if (url.starts_with("rtmp://")) {
        rest = url.substr(7);
    } else {
        return std::unexpected(UrlError::Scheme);
    }
    // Checked before the split, so a "?" or "#" anywhere after the scheme gets this error first.
    if (rest.find_first_of("?#") != std::string_view::npos) return std::unexpected(UrlError::QueryOrFragment);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::unexpected(UrlError::NoApp);
    std::string_view authority = rest.substr(0, slash);
    if (authority.find('@') != std::string_view::npos) return std::unexpected(UrlError::UserInfo);
    std::string_view host, port;
    bool has_port = false;
    // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:1935" gives host
    // "::1" and port "1935".
    if (authority.starts_with('[')) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(UrlError::Host);
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::unexpected(UrlError::Port);
            port = after.substr(1);
            has_port = true;
        }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        // The flag tells "host:" from "host": the first has an empty port and is refused, the
        // second has none and passes.
        has_port = true;
    } else {
        host = authority;
    }
    if (!valid_host(host)) return std::unexpected(UrlError::Host);
    if (has_port && !valid_port(port)) return std::unexpected(UrlError::Port);
    std::string_view path = rest.substr(slash + 1);
    // One trailing slash is forgiven, so "live2/" gives "live2". With "live2//" a slash remains
    // and the URL is refused as having more than one segment.
    if (path.ends_with('/')) path.remove_suffix(1);
    if (path.empty()) return std::unexpected(UrlError::NoApp);
    if (path.find('/') != std::string_view::npos) return std::unexpected(UrlError::KeyInPath);
    if (has_space_or_control(path)) return std::unexpected(UrlError::NoApp);
    return path;
}

bool key_in_url(std::string_view url, std::string_view app, std::string_view key) {
    // A name this long is taken for a key even if it differs from the one given.
    if (app.size() > 19) return true;
    if (app == key) return true;
    if (key.size() >= 8 && url.find(key) != std::string_view::npos) return true;
    if (app.size() >= 8 && key.starts_with(app)) return true;
    return false;
}

}  // namespace virodada::stream::url
