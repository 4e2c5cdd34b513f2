/*
 * Keeps the state of one RTMP publishing session: a Transport for the socket, an Encoder whose
 * out() buffer collects bytes to send, and a Decoder for what arrives. send_tag only encodes into
 * that buffer; written_ marks how much of it has been handed on, and pump() moves the rest along.
 * The constructor is private, so a Session is obtained from establish. Session failures come back
 * as SessionError, which keeps a refusal by the ingest apart from other errors.
 */
#pragma once
// One publishing connection to the ingest: set up on a connect thread with a
// deadline, then pumped without blocking by the supervisor.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "libs/virodada-publisher/flv.hpp"
#include "libs/virodada-publisher/rtmp/transport.hpp"
#include "libs/virodada-publisher/rtmp/url.hpp"
#include "libs/virodada-publisher/rtmp/wire.hpp"

namespace virodada_publisher::rtmp::session {

using transport::Deadline;

struct Target {
    url::IngestUrl url;
    // Must be set when the URL is rtmps, since Transport::connect fails without a configuration
    // there.
    std::shared_ptr<const transport::TlsConfig> tls;
};

// kind decides which field carries the message: failure for Failure, rejection for Rejection, with
// the other left empty. Building values through fail and reject keeps that pairing.
struct SessionError {
    enum class Kind { Failure, Rejection };
    Kind kind;
    virodada::Error failure{""};
    std::string rejection;

    static SessionError fail(virodada::Error e) { return {Kind::Failure, std::move(e), {}}; }
    static SessionError reject(std::string text) { return {Kind::Rejection, virodada::Error(""), std::move(text)}; }
    bool is_rejection() const { return kind == Kind::Rejection; }
    std::string text() const;  // "ingest rejected the stream: …" for a rejection
};

template <class T>
using SResult = std::expected<T, SessionError>;

bool rejection_code(std::string_view code);
std::string describe(const wire::Amf* status);

class Session {
public:
    static SResult<Session> establish(const Target& target, const std::string& key, Deadline deadline);

    // Bytes written to the socket during the call; never blocks.
    SResult<size_t> pump();
    virodada::Result<void> finish(const std::string& key, Deadline deadline);

    virodada::Result<void> send_tag(const flv::FlvTag& tag) { return encoder_.tag(tag, stream_id_); }
    // Relies on written_ never passing the buffer size, as the unsigned difference would wrap to a
    // huge count. Whatever trims the encoder's buffer has to lower written_ by the same amount.
    size_t unsent() const { return encoder_.out().size() - written_; }
    // Over TLS, bytes can have left the encoder's buffer and still wait as encrypted records, so
    // both places count.
    bool output_pending() const { return unsent() > 0 || transport_.tls_pending(); }
    std::chrono::nanoseconds connect_time() const { return transport_.connect_time(); }
    void close() { transport_.close(); }
    int socket() const { return transport_.socket(); }
    uint32_t stream_id() const { return stream_id_; }

    // Handles a control message; a command is returned to the caller.
    std::optional<wire::Command> handle(wire::ServerMessage message);

private:
    explicit Session(transport::Transport t) : transport_(std::move(t)) {}
    SResult<wire::Command> next_command(Deadline deadline);
    SResult<wire::Command> await_reply(double transaction, Deadline deadline);
    SResult<void> check_reply(const wire::Command& reply, const std::string& name);
    SResult<void> await_publish_start(Deadline deadline);
    void net_command(const std::string& name, double transaction, const wire::Amf& object,
                     const std::vector<wire::Amf>& args, uint32_t chunk_stream = wire::kCsCommand,
                     uint32_t message_stream = 0);
    void maybe_acknowledge();
    virodada::Result<void> write_queued_until(Deadline deadline);

    transport::Transport transport_;
    wire::Encoder encoder_;
    wire::Decoder decoder_;
    size_t written_ = 0;
    uint32_t ack_window_ = 2'500'000;
    uint64_t received_ = 0;
    uint64_t acked_at_ = 0;
    uint32_t stream_id_ = 0;
};

}  // namespace virodada_publisher::rtmp::session
