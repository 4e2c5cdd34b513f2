#pragma once
// One HTTPS GET whose body streams into the caller's sink. Redirects are not
// followed. The answer (connection and headers) has its own deadline; the
// body may take as long as it keeps moving, up to a total scaled by its size.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace virodada::updates {

struct Transport {
    // Extra trust anchor (PEM) instead of the system's; tests only.
    std::string ca_file;
    // curl "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" entries; tests only.
    std::vector<std::string> connect_to;
    // Connecting, TLS and the answer's headers.
    std::chrono::milliseconds answer_timeout{20000};
    // The body fails once no byte arrived for this long.
    std::chrono::milliseconds stall_timeout{20000};
    // The slowest average the body may keep; with answer_timeout it sets the
    // whole request's cap for a body of a given size.
    uint64_t slowest_bytes_per_second = 32 * 1024;
};

// Where a GET failed: before the body (no answer, an error status), while
// the body was read, or in the sink (whose error comes back as it is).
struct GetFailure {
    enum Stage { Answer, Body, Sink } stage;
    Error error;
};

using BodySink = std::function<Result<void>(std::span<const std::byte>)>;

std::expected<void, GetFailure> https_get(const std::string& url, const Transport& transport,
                                          uint64_t expected_bytes, const BodySink& sink);

}  // namespace virodada::updates
