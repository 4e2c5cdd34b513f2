/*
 * Performs one blocking HTTP exchange with libcurl and passes the body to the caller's sink as it
 * arrives. exchange sets up a fresh handle, and a Call on its stack carries the sink, the status
 * and any sink error between it and the data callback. After the transfer, the sink's own error is
 * reported first, then cancellation, then libcurl's error.
 */
#include "naming/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace virodada::naming::http {

namespace {

struct EasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Call {
    const Sink* sink = nullptr;
    CURL* easy = nullptr;
    std::optional<Error> sink_error;
    bool checked = false;
    long status = 0;
};

size_t on_data(char* data, size_t size, size_t count, void* self_) {
    auto* call = static_cast<Call*>(self_);
    if (!call->checked) {
        // The status is known once body data arrives, so it is read on the first piece and kept
        // for the later ones.
        curl_easy_getinfo(call->easy, CURLINFO_RESPONSE_CODE, &call->status);
        call->checked = true;
    }
    // A redirect's own body is not the caller's.
    if (call->status >= 300 && call->status < 400) return size * count;
    auto ok = (*call->sink)(std::string_view(data, size * count));
    if (!ok) {
        call->sink_error = std::move(ok.error());
        // Taking fewer bytes than offered makes libcurl abort the transfer; exchange then returns
        // the stored error.
        return 0;
    }
    return size * count;
}

// libcurl calls this while data moves and about once a second while none
// does, so a stalled peer cannot keep a cancelled exchange alive.
int on_progress(void* cancel_, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* cancel = static_cast<const std::atomic<bool>*>(cancel_);
    return cancel && cancel->load() ? 1 : 0;
}

}  // namespace

Result<Answer> exchange(const Request& request, const Sink& sink) {
    static std::once_flag once;
    // Global initialisation must happen once before any handle is made, also when several threads
    // arrive here together.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) return fail("cannot start the HTTP client");
    CURL* c = easy.get();
    Call call{&sink, c, std::nullopt, false, 0};
    char errbuf[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, ListFree> headers;
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(request.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(request.total_timeout.count()));
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process in a
    // threaded program.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Matches every host, so proxy settings in the environment have no effect.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "virodada");
    if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &call);
    if (request.cancel) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, request.cancel);
        // Progress reporting is off by default, and without this the cancel callback would never
        // run.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    if (request.post_json) {
        headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        // libcurl keeps this pointer without copying the body, so the request must stay alive
        // until the transfer returns.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.post_json->c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(request.post_json->size()));
    }
    CURLcode rc = curl_easy_perform(c);
    // Comes before the check of rc, which for a sink failure would hold just a general write
    // error.
    if (call.sink_error) return std::unexpected(std::move(*call.sink_error));
    if (rc == CURLE_ABORTED_BY_CALLBACK && request.cancel && request.cancel->load()) {
        return std::unexpected(Error("the transfer was cancelled").with_kind(std::string(kCancelled)));
    }
    if (rc != CURLE_OK) {
        // The buffer usually says more than the code's standard text, but it can be empty.
        Error e(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
        if (rc == CURLE_COULDNT_CONNECT) return std::unexpected(std::move(e).with_kind(std::string(kRefused)));
        return std::unexpected(std::move(e));
    }
    Answer answer;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    char* location = nullptr;
    // The string belongs to the handle, so it is copied into the answer before the handle is
    // freed.
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) answer.location = location;
    return answer;
}

}  // namespace virodada::naming::http
