// Release URLs are parsed by libcurl's URL parser, the same code that later
// fetches them, so what is checked here is what is requested.

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "libs/virodada-update-manifest/manifest.hpp"

namespace virodada_update_manifest {

using virodada::fail;

namespace {

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

// A part of the URL, or none when the URL has no such part.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    CurlText out;
    if (curl_url_get(u, which, &out.text, flags) != CURLUE_OK || !out.text) return std::nullopt;
    return std::string(out.text);
}

std::string ascii_lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    return s;
}

}  // namespace

Result<HttpsUrl> https_url(std::string_view text, std::optional<std::string_view> expected_host) {
    if (text.find('\0') != std::string_view::npos) {
        return std::unexpected(Error("URL holds a NUL byte").add_context("invalid release URL"));
    }
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u) return std::unexpected(Error("out of memory").add_context("invalid release URL"));
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(text).c_str(), 0); rc != CURLUE_OK) {
        return std::unexpected(Error(curl_url_strerror(rc)).add_context("invalid release URL"));
    }
    auto scheme = part(u.get(), CURLUPART_SCHEME);
    auto host = part(u.get(), CURLUPART_HOST);
    auto user = part(u.get(), CURLUPART_USER);
    auto path = part(u.get(), CURLUPART_PATH);
    bool ok = scheme && ascii_lower(*scheme) == "https" && host && !host->empty() &&
              !part(u.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT) && (!user || user->empty()) &&
              !part(u.get(), CURLUPART_PASSWORD) && !part(u.get(), CURLUPART_OPTIONS) &&
              !part(u.get(), CURLUPART_QUERY) && !part(u.get(), CURLUPART_FRAGMENT) &&
              // An empty query or fragment ("?" or "#" alone) is still one.
              text.find_first_of("?#") == std::string_view::npos && path && !path->empty() && *path != "/";
    std::string lower_host = host ? ascii_lower(*host) : std::string();
    if (ok && expected_host) ok = lower_host == ascii_lower(std::string(*expected_host));
    if (!ok) return fail("release URL is not an immutable HTTPS path on the expected host");
    return HttpsUrl{"https://" + lower_host + *path, lower_host, *path};
}

}  // namespace virodada_update_manifest
