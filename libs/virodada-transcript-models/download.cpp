// HTTPS downloads as a pull source: libcurl's multi interface is driven only
// when the copy asks for more bytes, so the body streams through the digest
// copy with a small buffer.

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <mutex>

#include "libs/virodada-transcript-models/store.hpp"

namespace virodada_transcript_models {

using virodada::fail;
using virodada::failf;

namespace {

constexpr long kConnectTimeoutSeconds = 5;
// libcurl has no per-read time-out; a transfer slower than one byte per this
// many seconds is its closest form.
constexpr long kStallSeconds = 2;
constexpr long kMaxRedirects = 5;

// libcurl's global set-up must be done before the first handle is made; call_once lets concurrent
// first downloads wait for a single initialisation.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Parses a Content-Length value: unsigned decimal, a leading "+" accepted.
Result<uint64_t> parse_length(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
        v.remove_suffix(1);
    }
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    uint64_t n = 0;
    // from_chars takes no sign for an unsigned type and reports overflow in ec, and p shows where
    // it stopped. So " +42\r\n" is trimmed to "42" and gives 42, while "42, 42" stops at the comma
    // and is refused.
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || p != v.data() + v.size()) {
        return failf("invalid Content-Length header: \"{}\"", std::string(v));
    }
    return n;
}

// One transfer, moved forward only by pump(). The callbacks run inside curl_multi_perform, hence
// on the thread that calls wait_headers() or read(), and share the fields without a lock. libcurl
// keeps the object's address for its callbacks, so the object must not move or be copied once
// start() has run.
class HttpBody {
public:
    HttpBody(uint64_t expected) : expected_(expected) {}
    // The easy handle has to leave the multi handle before either is cleaned up. The null tests
    // cover a start() that failed halfway or was never called.
    ~HttpBody() {
        if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
        if (easy_) curl_easy_cleanup(easy_);
        if (multi_) curl_multi_cleanup(multi_);
    }

    Result<void> start(const std::string& url, const std::string& ca_file) {
        global_init();
        easy_ = curl_easy_init();
        multi_ = curl_multi_init();
        if (!easy_ || !multi_) return fail("cannot start the HTTP client");
        // libcurl copies string options, so url and ca_file need not outlive this call; the error
        // buffer is not copied and is therefore a member.
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        // HTTPS only, on the first request and on every redirect.
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, kMaxRedirects);
        curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
        curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
        // Turns a status of 400 or above into a transfer error, so the server's error page is not
        // taken for model bytes.
        curl_easy_setopt(easy_, CURLOPT_FAILONERROR, 1L);
        // Keeps libcurl from using signals for its time-outs, which would disturb a program with
        // several threads.
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy_, CURLOPT_USERAGENT, "virodada");
        // Without a file, libcurl's own default certificate store applies.
        if (!ca_file.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, ca_file.c_str());
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HttpBody::on_header);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &HttpBody::on_data);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
        curl_multi_add_handle(multi_, easy_);
        return {};
    }

    // Runs the request until the final response's headers are in.
    Result<void> wait_headers() {
        while (!checked_ && !finished_) TRY(pump());
        // checked_ is set when the first body bytes arrive, so some may already be waiting. An
        // error is then left for read(), which hands those bytes out first.
        if (pending_.size() == pos_ && final_) return std::unexpected(*final_);
        return {};
    }

    // Returns 0 for the end of the body, so out must not be empty. pump() is called only when
    // pending_ is drained, which limits the buffer to what one round of libcurl delivers.
    Result<size_t> read(std::span<std::byte> out) {
        while (pending_.size() == pos_ && !finished_) TRY(pump());
        if (pending_.size() == pos_) {
            // Bytes received before a failure are handed out first.
            if (final_) return std::unexpected(*final_);
            return 0;
        }
        // A caller may take less than is waiting: with 16384 bytes pending and room for 10000,
        // this call gives 10000, the next 6384, and then the buffer starts afresh.
        size_t n = std::min(out.size(), pending_.size() - pos_);
        std::memcpy(out.data(), pending_.data() + pos_, n);
        pos_ += n;
        if (pos_ == pending_.size()) {
            pending_.clear();
            pos_ = 0;
        }
        return n;
    }

private:
    static Error download_error(std::string msg) {
        return std::move(Error(std::move(msg)).add_context("download speech model"));
    }

    // One round of the transfer. The return value reports only a failure of the multi handle
    // itself; a failed transfer sets finished_ and final_ and still returns success, so the
    // callers look at final_.
    Result<void> pump() {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi_, &running);
        if (mc != CURLM_OK) return std::unexpected(download_error(curl_multi_strerror(mc)));
        if (running == 0) {
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
                if (m->msg == CURLMSG_DONE) result_ = m->data.result;
            }
            finished_ = true;
            // Tested first, because on_data breaks off a transfer of the wrong length by returning
            // 0, which libcurl reports as a mere write error that would hide the real reason.
            if (length_error_) {
                final_ = Error(error_);
            } else if (result_ != CURLE_OK) {
                final_ = download_error(errbuf_[0] ? std::string(errbuf_) : curl_easy_strerror(result_));
            } else if (!checked_) {
                // A body-less response never reached the length check.
                if (auto ok = check_headers(); !ok) final_ = ok.error();
            }
            return {};
        }
        // Waits for network activity, at most 1000 ms, and only if this round brought no bytes;
        // otherwise the caller gets its data at once.
        if (pending_.size() == pos_) {
            int fds = 0;
            mc = curl_multi_poll(multi_, nullptr, 0, 1000, &fds);
            if (mc != CURLM_OK) return std::unexpected(download_error(curl_multi_strerror(mc)));
        }
        return {};
    }

    // Marks the check as done even when it fails, so it runs once per transfer. A response without
    // Content-Length passes here, and the body is then held to its length only by the copy that
    // counts it.
    Result<void> check_headers() {
        checked_ = true;
        if (!content_length_) return {};
        uint64_t n = TRY(parse_length(*content_length_));
        if (n != expected_) return fail("download length differs from pinned asset");
        return {};
    }

    static size_t on_header(char* data, size_t size, size_t count, void* self_) {
        auto* self = static_cast<HttpBody*>(self_);
        std::string_view line(data, size * count);
        // Each response of a redirect chain starts with a status line; only the
        // headers of the last one describe the body.
        if (line.starts_with("HTTP/")) self->content_length_.reset();
        // Header names ignore case, so the name is lowered before comparing. The value keeps its
        // leading space and line end, which parse_length strips.
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string name(line.substr(0, colon));
            for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
            if (name == "content-length") self->content_length_ = std::string(line.substr(colon + 1));
        }
        return size * count;
    }

    static size_t on_data(char* data, size_t size, size_t count, void* self_) {
        auto* self = static_cast<HttpBody*>(self_);
        if (!self->checked_) {
            auto ok = self->check_headers();
            if (!ok) {
                self->error_ = ok.error().message();
                self->length_error_ = true;
                return 0;  // aborts the transfer before any body byte is used
            }
        }
        self->pending_.append(data, size * count);
        return size * count;
    }

    uint64_t expected_;
    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;
    char errbuf_[CURL_ERROR_SIZE] = {};
    std::optional<std::string> content_length_;
    bool checked_ = false;
    bool finished_ = false;
    bool length_error_ = false;
    CURLcode result_ = CURLE_OK;
    std::string error_;
    // Set only together with finished_; when it is still empty then, the body ended normally.
    std::optional<Error> final_;
    std::string pending_;
    // Bytes of pending_ before this position have already been handed out.
    size_t pos_ = 0;
};

}  // namespace

// Returns once the headers are accepted, so an HTTP error or a wrong length usually shows up here
// and not in the middle of the copy. The lambda shares ownership of body: the connection lives as
// long as the source or a copy of it does.
Result<ByteSource> https_get(const std::string& url, uint64_t expected_length, const std::string& ca_file) {
    auto body = std::make_shared<HttpBody>(expected_length);
    TRY(body->start(url, ca_file));
    TRY(body->wait_headers());
    return ByteSource([body](std::span<std::byte> out) { return body->read(out); });
}

}  // namespace virodada_transcript_models
