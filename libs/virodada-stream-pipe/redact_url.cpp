/*
 * Rebuilds a URL from its scheme and authority alone, dropping everything from the first slash,
 * question mark or hash on.
 */
#include "libs/virodada-stream-pipe/redact_url.hpp"

namespace virodada_stream_pipe {

std::string redact_url(std::string_view url) {
    size_t sep = url.find("://");
    if (sep == std::string_view::npos) return "…";
    std::string_view scheme = url.substr(0, sep);
    std::string_view rest = url.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last @ is used, so a password containing @ is removed whole.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string out;
    out.reserve(scheme.size() + authority.size() + 8);
    out.append(scheme).append("://").append(authority).append("/…");
    return out;
}

}  // namespace virodada_stream_pipe
