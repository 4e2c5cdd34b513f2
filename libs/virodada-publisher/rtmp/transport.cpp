/*
 * Connects to the ingest over TCP or TLS and moves bytes with deadlines or without blocking. For
 * TLS, OpenSSL never touches the socket: it reads and writes two memory BIOs, feed_tls_from_socket
 * fills the input one, and pull_tls_records moves its output to tls_out_, which flush_tls sends.
 * tls_config must have built the shared context before connect is called for an rtmps target. read
 * and write return retryable errors when the socket is not ready; read_until and write_all_until
 * turn these into short sleeps until the deadline passes.
 */
#include "libs/virodada-publisher/rtmp/transport.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <thread>

#include "base/sys/net.hpp"

namespace virodada_publisher::rtmp::transport {

using virodada::Error;
using namespace std::chrono_literals;

namespace {
// Pause between attempts in the waiting loops, which poll the socket instead of waiting for
// readiness.
constexpr auto kPollSleep = 2ms;
// Cap for a single address, so that one that never answers does not use up the whole deadline
// while others remain untried.
constexpr auto kMaxConnectPerAddress = 5s;
// The largest plaintext a TLS record can carry, so one SSL_write of this size makes at most one
// full record.
constexpr size_t kTlsPlainChunk = 16 * 1024;

// Empties the thread's OpenSSL error queue, oldest entry first, joined by "; ". Draining it
// matters as much as the text: an entry left behind would make a later SSL_get_error on this
// thread report a failure that is not its own.
std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    std::string text;
    while (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
        code = ERR_get_error();
    }
    return text.empty() ? "unknown TLS error" : text;
}

// Must run right after the failed call and with its return code, because SSL_get_error looks at
// the current error queue. The certificate verification result is added where there is one, since
// the queue text alone does not say why a chain was refused. EBADMSG is not among the codes
// is_retry accepts, so the waiting loops give up at once.
Error tls_error(SSL* ssl, int rc) {
    int e = SSL_get_error(ssl, rc);
    std::string text;
    if (e == SSL_ERROR_SSL) {
        long verify = SSL_get_verify_result(ssl);
        text = openssl_error_text();
        if (verify != X509_V_OK) text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    } else if (e == SSL_ERROR_SYSCALL) {
        text = "unexpected end of the TLS stream";
    } else {
        text = fmt::format("TLS error {}", e);
    }
    return Error::from_errno(EBADMSG, text);
}

// Accepts an IP literal or a DNS-shaped name of at most 253 characters with labels of 1 to 63. In
// "a..b" the first dot resets label to 0 and the second finds it still 0, so the name is refused.
bool valid_server_name(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    in6_addr a6;
    in_addr a4;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
        return true;
    }
    // IP literals have already returned, so a colon here cannot belong to a valid name. The
    // trailing dot needs its own test because the loop checks for an empty label only when it
    // meets a dot.
    if (host.find(':') != std::string::npos || host.front() == '.' || host.back() == '.') return false;
    size_t label = 0;
    for (char c : host) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if (++label > 63) {
            return false;
        }
    }
    return true;
}

bool is_ip(const std::string& host) {
    in6_addr a6;
    in_addr a4;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}
}  // namespace

// Besides socket errors this matches the EAGAIN that Transport::write creates itself when it takes
// no bytes.
bool is_retry(const Error& e) {
    int c = e.os_code();
    return c == EAGAIN || c == EWOULDBLOCK || c == ETIMEDOUT || c == EINTR;
}

// Drops one reference only. Each SSL made from the context holds its own, so an open connection
// keeps the context alive after this object is gone.
TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<const TlsConfig>> tls_config(const std::optional<std::string>& ca_file) {
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    if (!raw) return virodada::fail(fmt::format("creating the TLS context: {}", openssl_error_text()));
    // Takes ownership of the context at once, so each early return below frees it.
    auto config = std::make_shared<TlsConfig>(raw);
    // Missing system roots are not fatal, as ca_file may supply what is needed. The queue is
    // cleared so that this error does not turn up in a later message.
    if (SSL_CTX_set_default_verify_paths(raw) != 1) ERR_clear_error();
    if (ca_file) {
        auto fd = virodada::sys::open(*ca_file, O_RDONLY);
        if (!fd) return std::unexpected(std::move(fd.error()).add_context("reading --ca-file"));
        auto pem = virodada::sys::read_to_end(fd->get(), 16 * 1024 * 1024);
        if (!pem) return std::unexpected(std::move(pem.error()).add_context("reading --ca-file"));
        // The BIO reads the file contents in place without copying. pem is declared first and so
        // outlives it.
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
        // The store belongs to the context and must not be freed here.
        X509_STORE* store = SSL_CTX_get_cert_store(raw);
        int added = 0;
        for (;;) {
            char* name = nullptr;
            char* header = nullptr;
            unsigned char* data = nullptr;
            long len = 0;
            // PEM_read_bio fails at the end of the input as well as on damaged data. Only "no
            // start line" means that no further block follows; other errors abort the whole load.
            // The text has to be fetched before the queue is cleared.
            if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
                unsigned long err = ERR_peek_last_error();
                bool clean_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
                std::string text = clean_end ? "" : openssl_error_text();
                ERR_clear_error();
                if (!clean_end) return std::unexpected(Error(text).add_context("parsing --ca-file"));
                break;
            }
            std::string item = name;
            // The d2i functions advance the pointer they are given, so they get a copy and data
            // keeps the address that must be freed.
            const unsigned char* p = data;
            X509* cert = item == "CERTIFICATE" || item == "X509 CERTIFICATE" || item == "TRUSTED CERTIFICATE"
                             ? (item == "TRUSTED CERTIFICATE" ? d2i_X509_AUX(nullptr, &p, len)
                                                              : d2i_X509(nullptr, &p, len))
                             : nullptr;
            // Other blocks, such as private keys and certificate requests, are skipped. A block
            // labelled as a certificate that did not decode is an error instead.
            bool is_cert = item.find("CERTIFICATE") != std::string::npos && item.find("REQUEST") == std::string::npos;
            // PEM_read_bio hands these three buffers to the caller. Freeing them before the
            // branches below covers the skip and the error return too.
            OPENSSL_free(name);
            OPENSSL_free(header);
            OPENSSL_free(data);
            if (!is_cert) continue;
            if (!cert) {
                return std::unexpected(Error(openssl_error_text()).add_context("parsing --ca-file"));
            }
            // The store takes its own reference, so ours is released whether or not the call
            // succeeded.
            int ok = X509_STORE_add_cert(store, cert);
            X509_free(cert);
            if (ok != 1) {
                unsigned long err = ERR_peek_last_error();
                // A certificate that is already in the store is tolerated and still counted in
                // added, so repeated entries do not fail the load.
                if (ERR_GET_REASON(err) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
                    ERR_clear_error();
                } else {
                    return std::unexpected(Error(openssl_error_text()).add_context("adding a --ca-file certificate"));
                }
            }
            ++added;
        }
        // A file with only keys or requests is refused rather than silently leaving just the
        // system roots in use.
        if (added == 0) return virodada::fail("--ca-file holds no certificates");
    }
    if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1) {
        return std::unexpected(Error(openssl_error_text()).add_context("TLS protocol versions"));
    }
    // Makes the handshake fail when the server's chain does not verify. The match against the host
    // name is set for each connection in Transport::connect.
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    return std::shared_ptr<const TlsConfig>(std::move(config));
}

// The source's ssl_ becomes null so that only one destructor frees it. The memory BIOs belong to
// the SSL object and move along with it.
Transport::Transport(Transport&& o) noexcept
    : fd_(std::move(o.fd_)),
      ssl_(std::exchange(o.ssl_, nullptr)),
      tls_out_(std::move(o.tls_out_)),
      bytes_written_(o.bytes_written_),
      connect_time_(o.connect_time_),
      closed_(o.closed_) {}

Transport& Transport::operator=(Transport&& o) noexcept {
    if (this != &o) {
        if (ssl_) SSL_free(ssl_);
        fd_ = std::move(o.fd_);
        ssl_ = std::exchange(o.ssl_, nullptr);
        tls_out_ = std::move(o.tls_out_);
        bytes_written_ = o.bytes_written_;
        connect_time_ = o.connect_time_;
        closed_ = o.closed_;
    }
    return *this;
}

// Dropping a transport closes the socket without any TLS or RTMP goodbye.
Transport::~Transport() {
    if (ssl_) SSL_free(ssl_);
}

// Tries the resolved addresses in order and keeps the first that connects, then switches the
// socket to non-blocking and, for rtmps, runs the handshake. The same deadline covers the
// connection attempts and the handshake. On failure the local Transport's destructor releases what
// was set up so far.
Result<Transport> Transport::connect(const url::IngestUrl& target, const TlsConfig* tls,
                                     Deadline deadline) {
    auto addrs = virodada::sys::resolve_tcp(target.host, target.port);
    if (!addrs) return std::unexpected(std::move(addrs.error()).add_context(fmt::format("resolving {}", target.host)));
    if (addrs->empty()) return virodada::failf("{} resolved to no addresses", target.host);

    Transport t;
    std::optional<Error> last;
    bool tried = false;
    for (const auto& a : *addrs) {
        auto left = deadline - Clock::now();
        if (left <= 0s) break;
        // Each attempt gets the smaller of the time left and the cap: with 12 s left and three
        // silent addresses, that is 5 s, 5 s and about 2 s. The cast can round a tiny remainder
        // down to 0 ms, so tcp_connect is given at least 1 ms.
        auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::min<Clock::duration>(left, kMaxConnectPerAddress));
        tried = true;
        auto started = Clock::now();
        auto fd = virodada::sys::tcp_connect(a, std::max(timeout, 1ms));
        if (fd) {
            // Measures the successful TCP attempt only, without name resolution, earlier failed
            // addresses or the TLS handshake.
            t.connect_time_ = Clock::now() - started;
            t.fd_ = std::move(*fd);
            break;
        }
        last = std::move(fd.error());
    }
    // If an address was tried and none connected, last holds the error of the latest attempt, so
    // it can be dereferenced below.
    if (!t.fd_.valid()) {
        if (!tried) return virodada::failf("connecting to {} timed out", target.display());
        return std::unexpected(std::move(*last).add_context(fmt::format("connecting to {}", target.display())));
    }
    if (auto r = virodada::sys::set_tcp_nodelay(t.fd_.get()); !r) {
        return std::unexpected(std::move(r.error()).add_context("TCP_NODELAY"));
    }
    // The polling loops depend on this: a blocking read or write could hold them past their
    // deadline.
    if (auto r = virodada::sys::set_nonblocking(t.fd_.get()); !r) {
        return std::unexpected(std::move(r.error()).add_context("non-blocking socket"));
    }
    if (!target.tls) return t;

    if (!tls) return virodada::fail("rtmps:// needs a TLS configuration");
    if (!valid_server_name(target.host)) return virodada::failf("{} is not a valid TLS server name", target.host);
    t.ssl_ = SSL_new(tls->get());
    if (!t.ssl_) return std::unexpected(Error(openssl_error_text()).add_context("starting TLS session"));
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    if (!rbio || !wbio) {
        BIO_free(rbio);
        BIO_free(wbio);
        return std::unexpected(Error(openssl_error_text()).add_context("starting TLS session"));
    }
    // An empty input buffer has to mean "later", not "end of stream". With -1 OpenSSL reports
    // SSL_ERROR_WANT_READ, which the read and handshake loops answer by fetching more from the
    // socket.
    BIO_set_mem_eof_return(rbio, -1);
    // Ownership of both BIOs passes to the SSL object, so from here on they must not be freed
    // separately.
    SSL_set_bio(t.ssl_, rbio, wbio);
    SSL_set_connect_state(t.ssl_);
    bool host_ok;
    // An IP address is compared with the certificate's IP entries and no server name is sent, as
    // that extension carries DNS names only. For a name, both calls are needed: the first tells
    // the server which certificate to present, the second makes verification check it.
    if (is_ip(target.host)) {
        host_ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(t.ssl_), target.host.c_str()) == 1;
    } else {
        host_ok = SSL_set_tlsext_host_name(t.ssl_, target.host.c_str()) == 1 &&
                  SSL_set1_host(t.ssl_, target.host.c_str()) == 1;
    }
    if (!host_ok) return std::unexpected(Error(openssl_error_text()).add_context("starting TLS session"));
    TRY(t.finish_tls_handshake(deadline));
    return t;
}

bool Transport::tls_buffered_out() const {
    return ssl_ && BIO_ctrl_pending(SSL_get_wbio(ssl_)) > 0;
}

// New records are appended behind unsent ones because TLS records must reach the peer in order.
// The vector first grows by the pending count and is then cut to what BIO_read delivered, with a
// negative result counted as zero.
void Transport::pull_tls_records() {
    BIO* wbio = SSL_get_wbio(ssl_);
    size_t pending = BIO_ctrl_pending(wbio);
    if (pending == 0) return;
    size_t old = tls_out_.size();
    tls_out_.resize(old + pending);
    int n = BIO_read(wbio, tls_out_.data() + old, static_cast<int>(pending));
    tls_out_.resize(old + static_cast<size_t>(std::max(n, 0)));
}

Result<size_t> Transport::socket_write(std::span<const uint8_t> data) {
    auto n = virodada::sys::send_some(fd_.get(), data);
    if (!n) return n;
    // Zero bytes taken from a non-empty span becomes an error, as flush_tls would otherwise loop
    // without progress.
    if (*n == 0 && !data.empty()) return std::unexpected(Error::from_errno(EIO, "socket accepted zero bytes"));
    // Over TLS this counts record bytes, so it includes handshake and encryption overhead.
    bytes_written_ += *n;
    return n;
}

// A full socket counts as success here, so callers must look at tls_out_ or tls_pending to learn
// whether all went out. If 600 of 1000 bytes are taken before the socket would block, the first
// 600 are erased and 400 stay for the next call.
Result<void> Transport::flush_tls() {
    if (!ssl_) return {};
    pull_tls_records();
    size_t done = 0;
    while (done < tls_out_.size()) {
        auto n = socket_write(std::span(tls_out_).subspan(done));
        if (!n) {
            // Done before either return, so that bytes already sent are not sent again.
            tls_out_.erase(tls_out_.begin(), tls_out_.begin() + static_cast<long>(done));
            if (n.error().would_block()) return {};
            return std::unexpected(std::move(n.error()));
        }
        done += *n;
    }
    tls_out_.clear();
    return {};
}

// Does a single receive of at most 16 KiB and gives it to OpenSSL still encrypted. Zero means that
// the peer closed the connection, and then the BIO is left alone.
Result<size_t> Transport::feed_tls_from_socket() {
    uint8_t buf[16384];
    auto n = virodada::sys::recv_some(fd_.get(), buf);
    if (!n) return n;
    if (*n > 0) BIO_write(SSL_get_rbio(ssl_), buf, static_cast<int>(*n));
    return n;
}

// Alternates between letting OpenSSL advance, sending what it produced and reading the reply.
// Output must be flushed before reading, as the ingest cannot answer a message it has not
// received.
Result<void> Transport::finish_tls_handshake(Deadline deadline) {
    for (;;) {
        int rc = SSL_do_handshake(ssl_);
        int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            auto e = tls_error(ssl_, rc);
            (void)flush_tls();  // let the ingest see our alert
            return virodada::failf("TLS handshake failed: {}", e.message());
        }
        if (auto r = flush_tls(); !r) return std::unexpected(std::move(r.error()).add_context("TLS handshake write"));
        // OpenSSL can be finished while our last handshake records still wait for room in the
        // socket. The rounds that follow only drain those and read nothing more.
        if (rc == 1 && !tls_pending()) return {};
        if (rc == 1) {
            if (Clock::now() >= deadline) return virodada::fail("TLS handshake timed out");
            std::this_thread::sleep_for(kPollSleep);
            continue;
        }
        if (Clock::now() >= deadline) return virodada::fail("TLS handshake timed out");
        auto n = feed_tls_from_socket();
        if (!n) {
            if (is_retry(n.error())) {
                std::this_thread::sleep_for(kPollSleep);
                continue;
            }
            return std::unexpected(std::move(n.error()).add_context("TLS handshake read"));
        }
        if (*n == 0) return virodada::fail("ingest closed the connection during the TLS handshake");
    }
}

// Asks OpenSSL first, since it may hold decrypted or buffered data from an earlier receive, and
// goes to the socket only when it wants more. The loop ends with data, end of stream or an error;
// an empty socket leaves it through the would-block error of the receive.
Result<size_t> Transport::read(std::span<uint8_t> buf) {
    if (!ssl_) return virodada::sys::recv_some(fd_.get(), buf);
    for (;;) {
        int rc = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), INT32_MAX)));
        if (rc > 0) {
            // Reading can itself produce records to send, such as a reply to a key update.
            TRY(flush_tls());
            return static_cast<size_t>(rc);
        }
        int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            return std::unexpected(tls_error(ssl_, rc));
        }
        TRY(flush_tls());
        auto n = feed_tls_from_socket();
        if (!n) return n;
        if (*n == 0) return size_t{0};  // closed without a close notice reads as the end too
    }
}

// Over TLS the count means encrypted, not yet sent. For 40,000 bytes with the socket filling up
// during the second 16,384-byte chunk, the result is 32,768 while part of that still sits in
// tls_out_; the caller continues with the remaining 7,232 later.
Result<size_t> Transport::write(std::span<const uint8_t> data) {
    if (!ssl_) {
        auto n = socket_write(data);
        return n;
    }
    TRY(flush_tls());
    // New plaintext is refused while old records wait, which keeps tls_out_ from growing when the
    // ingest is slow.
    if (!tls_out_.empty()) return std::unexpected(Error::from_errno(EAGAIN));
    size_t accepted = 0;
    while (accepted < data.size() && tls_out_.empty()) {
        size_t n = std::min(kTlsPlainChunk, data.size() - accepted);
        int rc = SSL_write(ssl_, data.data() + accepted, static_cast<int>(n));
        if (rc <= 0) {
            int err = SSL_get_error(ssl_, rc);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
            return std::unexpected(tls_error(ssl_, rc));
        }
        accepted += static_cast<size_t>(rc);
        TRY(flush_tls());
    }
    // An empty span ends here too, so a caller with nothing left to send should use flush_tls, as
    // write_all_until does.
    if (accepted == 0) return std::unexpected(Error::from_errno(EAGAIN));
    return accepted;
}

// Returns whatever the first successful read gives, which may be less than buf holds. End of
// stream becomes an error here, and one read is made even if the deadline has already passed.
Result<size_t> Transport::read_until(std::span<uint8_t> buf, Deadline deadline) {
    for (;;) {
        auto n = read(buf);
        if (n) {
            if (*n == 0) return virodada::fail("ingest closed the connection");
            return n;
        }
        if (!is_retry(n.error())) return std::unexpected(std::move(n.error()).add_context("reading from the ingest"));
        if (Clock::now() >= deadline) return virodada::fail("ingest did not answer in time");
        std::this_thread::sleep_for(kPollSleep);
    }
}

// Finishes only when the data is accepted and no TLS records are pending. With an empty span it
// just drains those records.
Result<void> Transport::write_all_until(std::span<const uint8_t> data, Deadline deadline) {
    size_t done = 0;
    for (;;) {
        if (done < data.size()) {
            auto n = write(data.subspan(done));
            if (n) {
                done += *n;
            } else if (!is_retry(n.error())) {
                return std::unexpected(std::move(n.error()).add_context("writing to the ingest"));
            }
        } else if (ssl_) {
            if (auto r = flush_tls(); !r) return std::unexpected(std::move(r.error()).add_context("writing to the ingest"));
        }
        if (done >= data.size() && !tls_pending()) return {};
        if (Clock::now() >= deadline) return virodada::fail("ingest did not accept data in time");
        std::this_thread::sleep_for(kPollSleep);
    }
}

// Does not wait: the close notice goes out only as far as the socket takes it right now. The
// descriptor is shut down but still held, and closed_ turns further calls into no-ops.
void Transport::close() {
    if (closed_ || !fd_.valid()) return;
    closed_ = true;
    if (ssl_) {
        SSL_shutdown(ssl_);
        (void)flush_tls();
    }
    virodada::sys::shutdown_socket(fd_.get(), SHUT_RDWR);
    // A failed SSL_shutdown can leave entries in the thread's queue that would confuse the next
    // connection used on this thread.
    ERR_clear_error();
}

// Sends what is pending, ends our direction and then discards input until the peer closes or the
// deadline passes. Closing a TCP socket with unread input can reset the connection and destroy
// data the ingest has not read yet.
void Transport::close_gracefully(Deadline deadline) {
    if (closed_ || !fd_.valid()) return;
    closed_ = true;
    if (ssl_) SSL_shutdown(ssl_);
    (void)write_all_until({}, deadline);
    virodada::sys::shutdown_socket(fd_.get(), SHUT_WR);
    uint8_t buf[4096];
    while (Clock::now() < deadline) {
        auto n = virodada::sys::recv_some(fd_.get(), buf);
        if (n && *n == 0) break;
        if (!n && !n.error().would_block()) break;
        if (!n) std::this_thread::sleep_for(kPollSleep);
    }
    virodada::sys::shutdown_socket(fd_.get(), SHUT_RDWR);
    ERR_clear_error();
}

}  // namespace virodada_publisher::rtmp::transport
