/*
 * Runs one HTTPS GET on a libcurl easy handle and sorts what can go wrong into the stages of
 * GetFailure. run blocks in curl_easy_perform, during which libcurl calls on_header, on_body and
 * on_progress with the Get object as their user pointer. These callbacks cannot hand an Error
 * back, so they store it in a member and make libcurl abort; run reads those members before curl's
 * own result. headers_done_ parts the answer from the body, for the deadlines as well as for the
 * stage reported.
 */
#include "updates/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

namespace virodada::updates {

namespace {

struct EasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class Get {
public:
    Get(const Transport& t, const BodySink& sink) : transport_(t), sink_(sink) {}

    std::expected<void, GetFailure> run(const std::string& url, uint64_t expected_bytes) {
        static std::once_flag once;
        // A check and a download come from different threads, and global initialisation is not
        // thread-safe in every libcurl, so call_once makes later callers wait for the first.
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
        if (!easy) return std::unexpected(GetFailure{GetFailure::Answer, Error("cannot start the HTTP client")});
        CURL* c = easy.get();
        std::unique_ptr<curl_slist, ListFree> connect_to;
        for (const auto& entry : transport_.connect_to) {
            // curl_slist_append returns null and leaves the old list whole when memory runs out,
            // so connect_to still frees it on the early return. Otherwise it returns the list's
            // head, often the pointer already owned; without the release, reset would free the
            // list it has just been given.
            curl_slist* grown = curl_slist_append(connect_to.get(), entry.c_str());
            if (!grown) return std::unexpected(GetFailure{GetFailure::Answer, Error("out of memory")});
            (void)connect_to.release();
            connect_to.reset(grown);
        }
        // The whole request may last the answer's deadline plus the body at
        // the slowest rate allowed; a body that stops moving fails sooner.
        uint64_t body_ms = expected_bytes * 1000 / std::max<uint64_t>(transport_.slowest_bytes_per_second, 1);
        // With the default transport a body of 1048576 bytes gets 1048576 * 1000 / 32768 = 32000
        // ms, and 52000 ms with the answer's 20000. The clamp matters where long has 32 bits.
        auto total_ms = static_cast<long>(std::min<uint64_t>(
            static_cast<uint64_t>(transport_.answer_timeout.count()) + body_ms, uint64_t(LONG_MAX)));
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_USERAGENT, "virodada-updates");
        if (!transport_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, transport_.ca_file.c_str());
        if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transport_.answer_timeout.count()));
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total_ms);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf_);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Get::on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Get::on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
        // Progress calls are off by default, and both deadlines in on_progress depend on them.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Get::on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
        // Set before the transfer starts, since on_header asks this handle for the status and
        // on_progress measures from start_.
        easy_ = c;
        start_ = std::chrono::steady_clock::now();

        CURLcode rc = curl_easy_perform(c);
        if (sink_error_) return std::unexpected(GetFailure{GetFailure::Sink, std::move(*sink_error_)});
        if (answer_error_) return std::unexpected(GetFailure{GetFailure::Answer, std::move(*answer_error_)});
        if (body_error_) return std::unexpected(GetFailure{GetFailure::Body, std::move(*body_error_)});
        if (rc != CURLE_OK) {
            Error e(errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(rc)));
            return std::unexpected(GetFailure{headers_done_ ? GetFailure::Body : GetFailure::Answer, std::move(e)});
        }
        if (!headers_done_) return std::unexpected(GetFailure{GetFailure::Answer, Error("no answer")});
        return {};
    }

private:
    // libcurl passes one header line per call; the empty line ends a block, and only then is the
    // status judged. Returning a count other than the one received makes libcurl abort.
    static size_t on_header(char* data, size_t size, size_t count, void* self_) {
        auto* self = static_cast<Get*>(self_);
        std::string_view line(data, size * count);
        if (line == "\r\n" || line == "\n") {
            long status = 0;
            curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &status);
            // Another header block follows an interim answer such as 103, so headers_done_ stays
            // false and the answer's deadline keeps running.
            if (status >= 100 && status < 200) return size * count;  // an interim answer
            if (status >= 300 && status < 400) {
                self->answer_error_ = Error(fmt::format("redirect refused (HTTP status {})", status));
                return 0;
            }
            if (status < 200 || status >= 300) {
                self->answer_error_ = Error(fmt::format("HTTP status {}", status));
                return 0;
            }
            self->headers_done_ = true;
        }
        return size * count;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* self_) {
        auto* self = static_cast<Get*>(self_);
        auto got = self->sink_(std::as_bytes(std::span(data, size * count)));
        if (!got) {
            self->sink_error_ = std::move(got.error());
            return 0;
        }
        return size * count;
    }

    // Called about once a second at least, also while nothing arrives.
    // libcurl has no deadline for the headers alone, and its low-speed check
    // averages over several seconds, so both deadlines are kept here.
    static int on_progress(void* self_, curl_off_t, curl_off_t now_bytes, curl_off_t, curl_off_t) {
        auto* self = static_cast<Get*>(self_);
        auto now = std::chrono::steady_clock::now();
        if (!self->headers_done_) {
            if (now - self->start_ > self->transport_.answer_timeout) {
                self->answer_error_ =
                    Error(fmt::format("no answer within {} ms", self->transport_.answer_timeout.count()));
                return 1;
            }
            // Moved along until the headers are in, so the stall time starts near the body's start
            // and leaves out the wait for the answer.
            self->last_progress_ = now;
            return 0;
        }
        // A change in the count restarts the stall time. If it stops at 500 bytes, first seen at
        // 10 s, the default 20000 ms makes the first call after 30 s fail.
        if (now_bytes != self->last_bytes_) {
            self->last_bytes_ = now_bytes;
            self->last_progress_ = now;
        } else if (now - self->last_progress_ > self->transport_.stall_timeout) {
            self->body_error_ =
                Error(fmt::format("no data for {} ms", self->transport_.stall_timeout.count()));
            return 1;
        }
        return 0;
    }

    const Transport& transport_;
    const BodySink& sink_;
    CURL* easy_ = nullptr;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_progress_;
    curl_off_t last_bytes_ = 0;
    std::optional<Error> body_error_;
    bool headers_done_ = false;
    std::optional<Error> answer_error_;
    std::optional<Error> sink_error_;
    char errbuf_[CURL_ERROR_SIZE] = {};
};

}  // namespace

// Blocks the calling thread and runs the sink on it. expected_bytes only sets the time cap; a
// longer body is still passed on, so the sink has to enforce the size, as download_release does.
std::expected<void, GetFailure> https_get(const std::string& url, const Transport& transport, uint64_t expected_bytes,
                                          const BodySink& sink) {
    Get get(transport, sink);
    return get.run(url, expected_bytes);
}

}  // namespace virodada::updates
