#pragma once
// The connection to the ingest: TCP without Nagle's delay, optionally wrapped
// in TLS, non-blocking once set up. TLS runs over memory buffers so that the
// record bytes that reach the socket can be counted and left pending when
// the socket is full.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "libs/virodada-publisher/rtmp/url.hpp"
#include "base/sys/sys.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace virodada_publisher::rtmp::transport {

using virodada::Result;
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Built once at start-up and shared read-only by every attempt.
class TlsConfig {
public:
    explicit TlsConfig(SSL_CTX* ctx) : ctx_(ctx) {}
    ~TlsConfig();
    TlsConfig(const TlsConfig&) = delete;
    TlsConfig& operator=(const TlsConfig&) = delete;
    SSL_CTX* get() const { return ctx_; }

private:
    SSL_CTX* ctx_;
};

// The system's public roots plus every certificate of `ca_file`.
Result<std::shared_ptr<const TlsConfig>> tls_config(const std::optional<std::string>& ca_file);

class Transport {
public:
    static Result<Transport> connect(const url::IngestUrl& target, const TlsConfig* tls,
                                     Deadline deadline);

    Transport(Transport&&) noexcept;
    Transport& operator=(Transport&&) noexcept;
    ~Transport();

    // 0 at end of stream; would_block() errors when nothing is there.
    Result<size_t> read(std::span<uint8_t> buf);
    // Bytes accepted; a would_block() error when none was.
    Result<size_t> write(std::span<const uint8_t> data);
    Result<size_t> read_until(std::span<uint8_t> buf, Deadline deadline);
    Result<void> write_all_until(std::span<const uint8_t> data, Deadline deadline);
    // Writes pending TLS records to the socket as far as it takes them.
    Result<void> flush_tls();
    bool tls_pending() const { return !tls_out_.empty() || tls_buffered_out(); }
    Result<void> finish_tls_handshake(Deadline deadline);

    void close();
    void close_gracefully(Deadline deadline);

    uint64_t bytes_written() const { return bytes_written_; }
    std::chrono::nanoseconds connect_time() const { return connect_time_; }
    bool is_tls() const { return ssl_ != nullptr; }
    // For waiting on readiness; reads and writes go through this class.
    int socket() const { return fd_.get(); }

private:
    Transport() = default;
    bool tls_buffered_out() const;
    void pull_tls_records();
    Result<size_t> socket_write(std::span<const uint8_t> data);
    Result<size_t> feed_tls_from_socket();

    virodada::sys::Fd fd_;
    SSL* ssl_ = nullptr;
    std::vector<uint8_t> tls_out_;  // records produced but not yet on the socket
    uint64_t bytes_written_ = 0;
    std::chrono::nanoseconds connect_time_{0};
    bool closed_ = false;
};

// Whether an error means "try again later" (would block, timed out, interrupted).
bool is_retry(const virodada::Error& e);

}  // namespace virodada_publisher::rtmp::transport
