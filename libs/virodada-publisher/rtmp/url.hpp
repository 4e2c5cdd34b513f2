#pragma once
// The --url argument: an RTMP or RTMPS ingest with exactly one path segment,
// the application. The stream key never belongs in it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace virodada_publisher::rtmp::url {

enum class UrlError {
    BadScheme = 0,
    BadHost = 1,
    BadPort = 2,
    Credentials = 3,
    QueryOrFragment = 4,
    NoApp = 5,
    TooManySegments = 6,
};
std::string text(UrlError e);

struct IngestUrl {
    std::string host;  // without brackets
    std::string app;
    uint16_t port = 0;
    bool tls = false;

    static std::expected<IngestUrl, UrlError> parse(std::string_view text);
    std::string tc_url() const;
    // "rtmp://host:port/…": the application name is never shown.
    std::string display() const;
};

std::expected<std::pair<std::string, uint16_t>, UrlError> split_host_port(std::string_view authority,
                                                                         uint16_t default_port);

}  // namespace virodada_publisher::rtmp::url
