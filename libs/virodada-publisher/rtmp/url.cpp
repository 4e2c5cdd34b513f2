/*
 * Parses the ingest URL strictly and builds the strings derived from it. IngestUrl::parse peels
 * off the scheme, then the authority, which split_host_port divides into host and port, then the
 * path, and stops at the first fault with a UrlError that text turns into a message. tc_url joins
 * the parts into a full URL again, while display leaves out the application. parse and tc_url
 * share the default ports, so a default port is not written out.
 */
#include "libs/virodada-publisher/rtmp/url.hpp"

#include <fmt/format.h>

#include "libs/virodada-publisher/text.hpp"

namespace virodada_publisher::rtmp::url {

namespace {
constexpr uint16_t kRtmpPort = 1935;
constexpr uint16_t kRtmpsPort = 443;

// The colon is allowed for IPv6 hosts, which reach this check with their brackets already removed.
bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == ':';
}

// One leading plus sign is dropped before the length check. At most five digits remain, so v
// cannot pass 99999 and the sum cannot overflow before the range test; "0" and "70000" are refused
// there.
std::expected<uint16_t, UrlError> parse_port(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 5) return std::unexpected(UrlError::BadPort);
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::unexpected(UrlError::BadPort);
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v < 1 || v > 65535) return std::unexpected(UrlError::BadPort);
    return static_cast<uint16_t>(v);
}
}  // namespace

std::string text(UrlError e) {
    switch (e) {
        case UrlError::BadScheme: return "ingest URL must start with rtmp:// or rtmps://";
        case UrlError::BadHost: return "ingest URL has no valid host";
        case UrlError::BadPort: return "ingest URL has an invalid port";
        case UrlError::Credentials: return "ingest URL must not contain user credentials";
        case UrlError::QueryOrFragment: return "ingest URL must not contain a query or fragment";
        case UrlError::NoApp: return "ingest URL needs an application path, as in rtmp://host/app";
        case UrlError::TooManySegments:
            return "ingest URL has more than one path segment; pass the server URL without the "
                   "stream key and send the key on --key-from-fd";
    }
    // Reached only for a value outside the enumerators, as each of those returns above.
    return "ingest URL refused";
}

// Brackets separate the colons of an IPv6 host from the one before the port: "[a::b]:1936" gives
// host "a::b" and port 1936. With nothing after the bracket the default port stays, and anything
// other than a colon there is a port error.
std::expected<std::pair<std::string, uint16_t>, UrlError> split_host_port(std::string_view a,
                                                                         uint16_t default_port) {
    std::string_view host;
    uint16_t port = default_port;
    if (a.starts_with("[")) {
        size_t close = a.find(']');
        if (close == std::string_view::npos) return std::unexpected(UrlError::BadHost);
        host = a.substr(1, close - 1);
        std::string_view rest = a.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::unexpected(UrlError::BadPort);
            auto p = parse_port(rest.substr(1));
            if (!p) return std::unexpected(p.error());
            port = *p;
        }
    } else {
        // Without a colon, substr up to npos takes the whole text as the host. With one, a port
        // must follow, so "host:" is refused.
        size_t colon = a.rfind(':');
        host = a.substr(0, colon);
        if (colon != std::string_view::npos) {
            auto p = parse_port(a.substr(colon + 1));
            if (!p) return std::unexpected(p.error());
            port = *p;
        }
    }
    if (host.empty()) return std::unexpected(UrlError::BadHost);
    for (char c : host) {
        if (!host_char(c)) return std::unexpected(UrlError::BadHost);
    }
    return std::pair{std::string(host), port};
}

std::expected<IngestUrl, UrlError> IngestUrl::parse(std::string_view t) {
    IngestUrl u;
    std::string_view rest;
    if (t.starts_with("rtmps://")) {
        u.tls = true;
        rest = t.substr(8);
    } else if (t.starts_with("rtmp://")) {
        rest = t.substr(7);
    } else {
        return std::unexpected(UrlError::BadScheme);
    }
    // Tested on the whole remainder before it is split, so these characters are refused in the
    // host as well as in the path.
    if (rest.find_first_of("#?") != std::string_view::npos) {
        return std::unexpected(UrlError::QueryOrFragment);
    }
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::unexpected(UrlError::NoApp);
    std::string_view authority = rest.substr(0, slash);
    // Looked for before the host is checked, so that a user name gives its own message instead of
    // a general host error.
    if (authority.find('@') != std::string_view::npos) return std::unexpected(UrlError::Credentials);
    auto hp = split_host_port(authority, u.tls ? kRtmpsPort : kRtmpPort);
    if (!hp) return std::unexpected(hp.error());
    u.host = std::move(hp->first);
    u.port = hp->second;
    std::string_view path = rest.substr(slash + 1);
    // Removes one trailing slash only: "app/" becomes "app", while "app//" still contains a slash
    // and is refused as too many segments.
    if (path.ends_with("/")) path.remove_suffix(1);
    if (path.empty()) return std::unexpected(UrlError::NoApp);
    if (path.find('/') != std::string_view::npos) return std::unexpected(UrlError::TooManySegments);
    if (virodada_publisher::text::has_space_or_control(path)) return std::unexpected(UrlError::NoApp);
    u.app = std::string(path);
    return u;
}

std::string IngestUrl::tc_url() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    uint16_t def = tls ? kRtmpsPort : kRtmpPort;
    std::string port_part = port == def ? "" : fmt::format(":{}", port);
    return fmt::format("{}://{}{}/{}", tls ? "rtmps" : "rtmp", h, port_part, app);
}

std::string IngestUrl::display() const {
    return fmt::format("{}://{}:{}/…", tls ? "rtmps" : "rtmp", host, port);
}

}  // namespace virodada_publisher::rtmp::url
