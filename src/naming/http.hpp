#pragma once
// One HTTP exchange for the title model's download and the local Ollama
// service: the body streams into the caller's sink, redirects are never
// followed here (the caller sees the status and the Location), and the whole
// exchange has one time limit besides the connection's own.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"

namespace virodada::naming::http {

struct Request {
    std::string url;
    std::optional<std::string> post_json;  // a POST with this body, else a GET
    std::chrono::milliseconds connect_timeout{3000};
    std::chrono::milliseconds total_timeout{60000};
    std::string ca_file;  // an extra trust anchor instead of the system's; tests only
    // Raised by the caller to end the exchange, within about a second even
    // while the peer sends nothing.
    const std::atomic<bool>* cancel = nullptr;
};

struct Answer {
    long status = 0;
    std::string location;  // of a redirect
};

// The sink's error ends the exchange and comes back as it is. A status of
// 400 or above fails with the client's error before the sink sees a byte.
// The kind of the error when nothing listened at the address.
inline constexpr std::string_view kRefused = "refused";
// The kind of the error when the caller's cancel flag ended the exchange.
inline constexpr std::string_view kCancelled = "cancelled";

using Sink = std::function<Result<void>(std::string_view)>;
Result<Answer> exchange(const Request& request, const Sink& sink);

}  // namespace virodada::naming::http
