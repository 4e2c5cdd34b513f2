/*
 * Runs an RTMP publishing session from connecting to closing. establish performs the handshake and
 * then the connect, createStream and publish steps, waiting for an answer to each under a
 * deadline; after that, pump moves data until the transport asks for a retry, and finish ends the
 * stream. These paths share the decoder, the encoder's output buffer with written_ marking its
 * first unsent byte, and the count of received bytes for acknowledgements. handle answers control
 * messages by queuing output, so a later write has to send it.
 */
#include "libs/virodada-publisher/rtmp/session.hpp"

#include "libs/virodada-publisher/rtmp/handshake.hpp"

namespace virodada_publisher::rtmp::session {

using wire::Amf;
using wire::Command;

namespace {
constexpr size_t kOutputCapacity = 64 * 1024;
// Erasing the sent front of the buffer moves the unsent tail, so pump does it only after this many
// sent bytes have piled up.
constexpr size_t kCompactAfter = 1024 * 1024;
constexpr size_t kReadSize = 8192;
constexpr uint32_t kOurWindow = 5'000'000;
constexpr const char* kRejectionWords[] = {"BadName", "Denied", "Rejected", "Unauthorized", "BadAuth", "Forbidden"};

const Amf* first_arg(const Command& c) { return c.args.empty() ? nullptr : &c.args.front(); }

// A missing or non-text code gives an empty string, which matches no rejection word.
std::string code_of(const Amf* status) {
    if (!status) return {};
    const Amf* code = status->get("code");
    return code && code->is_string() ? code->string : std::string();
}

bool level_is_error(const Amf* status) {
    if (!status) return false;
    const Amf* level = status->get("level");
    return level && level->is_string() && level->string == "error";
}

// Chooses between the two error kinds: a status object whose code contains a rejection word gives
// a rejection, anything else, including no status, an ordinary failure.
SessionError refused(std::string text, const Amf* status) {
    if (status && status->is_object() && rejection_code(code_of(status))) return SessionError::reject(std::move(text));
    return SessionError::fail(virodada::Error(std::move(text)));
}
}  // namespace

std::string SessionError::text() const {
    if (kind == Kind::Rejection) return "ingest rejected the stream: " + rejection;
    return fmt::format("{:#}", failure);
}

// Case-sensitive substring search, so "NetStream.Publish.BadName" matches through "BadName".
bool rejection_code(std::string_view code) {
    for (const char* w : kRejectionWords) {
        if (code.find(w) != std::string_view::npos) return true;
    }
    return false;
}

std::string describe(const Amf* status) {
    if (!status || !status->is_object()) return "no reason given";
    const Amf* code = status->get("code");
    const Amf* desc = status->get("description");
    bool has_code = code && code->is_string();
    bool has_desc = desc && desc->is_string();
    if (has_code && has_desc) return fmt::format("{} ({})", code->string, desc->string);
    if (has_desc) return desc->string;
    if (has_code) return code->string;
    return "no reason given";
}

SResult<Session> Session::establish(const Target& target, const std::string& key, Deadline deadline) {
    auto t = transport::Transport::connect(target.url, target.tls.get(), deadline);
    if (!t) return std::unexpected(SessionError::fail(std::move(t.error())));
    Session s(std::move(*t));
    s.encoder_.out().reserve(kOutputCapacity);
    auto leftover = handshake::run(s.transport_, deadline);
    if (!leftover) return std::unexpected(SessionError::fail(std::move(leftover.error())));
    // These bytes were read along with the handshake but belong to the chunk stream; without them
    // the decoder would start in the middle of a chunk.
    s.decoder_.feed(*leftover);

    s.encoder_.set_chunk_size();
    // Commands collect in the encoder's buffer and go out inside the wait that follows, when
    // next_command needs more input.
    s.net_command("connect", 1,
                  Amf::obj({{"app", Amf::str(target.url.app)},
                            {"type", Amf::str("nonprivate")},
                            {"flashVer", Amf::str("FMLE/3.0 (compatible; FMSc/1.0)")},
                            {"tcUrl", Amf::str(target.url.tc_url())}}),
                  {});
    auto reply = s.await_reply(1, deadline);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (auto c = s.check_reply(*reply, "connect"); !c) return std::unexpected(std::move(c.error()));

    s.net_command("releaseStream", 2, Amf::null(), {Amf::str(key)});
    s.net_command("FCPublish", 3, Amf::null(), {Amf::str(key)});
    s.net_command("createStream", 4, Amf::null(), {});
    // Replies to commands 2 and 3 are not waited for; await_reply passes over them, errors
    // included, while it looks for transaction 4.
    reply = s.await_reply(4, deadline);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (auto c = s.check_reply(*reply, "createStream"); !c) return std::unexpected(std::move(c.error()));

    const Amf* id = first_arg(*reply);
    double sid = -1;
    if (id && id->is_number()) sid = id->number;
    else if (reply->command_object.is_number()) sid = reply->command_object.number;
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. The range also keeps the cast below defined: 0.5 is refused, while 4294967295 passes.
    if (!(sid >= 1 && sid < 4294967296.0)) {
        return std::unexpected(SessionError::fail(virodada::Error("createStream returned no stream id")));
    }
    s.stream_id_ = static_cast<uint32_t>(sid);

    // Sent on the message stream just created. Its transaction number 5 is the one
    // await_publish_start checks for.
    s.net_command("publish", 5, Amf::null(), {Amf::str(key), Amf::str("live")}, wire::kCsPublish, s.stream_id_);
    if (auto p = s.await_publish_start(deadline); !p) return std::unexpected(std::move(p.error()));
    return s;
}

void Session::net_command(const std::string& name, double transaction, const Amf& object,
                          const std::vector<Amf>& args, uint32_t chunk_stream, uint32_t message_stream) {
    encoder_.command(name, transaction, object, args, chunk_stream, message_stream);
}

void Session::maybe_acknowledge() {
    // Acknowledges at half the window, so the peer hears from us before the window is full: a
    // window of 5,000,000 gives one every 2,500,000 bytes. Half of 1 would be 0 and would trigger
    // an acknowledgement with nothing new received, hence the minimum of 1.
    uint64_t threshold = ack_window_ <= 3 ? 1 : ack_window_ / 2;
    if (received_ - acked_at_ >= threshold) {
        // Only the low 32 bits are sent, so the reported count starts over after 4 GiB.
        encoder_.acknowledgement(static_cast<uint32_t>(received_));
        acked_at_ = received_;
    }
}

// Hands commands back to the caller and deals with the other kinds here, so an empty result means
// there is nothing left to act on.
std::optional<Command> Session::handle(wire::ServerMessage m) {
    switch (m.kind) {
        case wire::ServerMessage::Kind::Command:
            return std::move(m.command);
        case wire::ServerMessage::Kind::WindowAckSize:
            ack_window_ = std::max<uint32_t>(m.value, 1);
            break;
        case wire::ServerMessage::Kind::SetPeerBandwidth:
            encoder_.window_ack_size(kOurWindow);
            break;
        case wire::ServerMessage::Kind::PingRequest:
            encoder_.ping_response(m.value);
            break;
        case wire::ServerMessage::Kind::Other:
            break;
    }
    return std::nullopt;
}

virodada::Result<void> Session::write_queued_until(Deadline deadline) {
    auto& out = encoder_.out();
    // Starting at written_ keeps bytes that pump has already sent from going out twice.
    TRY(transport_.write_all_until(std::span(out).subspan(written_), deadline));
    out.clear();
    written_ = 0;
    return {};
}

// Uses up decoded messages before touching the network. Queued output, including answers from
// handle and a due acknowledgement, is written before the read; otherwise both sides could wait
// for each other until the deadline.
SResult<Command> Session::next_command(Deadline deadline) {
    for (;;) {
        auto m = decoder_.next_message();
        if (!m) return std::unexpected(SessionError::fail(std::move(m.error())));
        if (*m) {
            if (auto c = handle(std::move(**m))) return std::move(*c);
            continue;
        }
        maybe_acknowledge();
        if (auto w = write_queued_until(deadline); !w) return std::unexpected(SessionError::fail(std::move(w.error())));
        uint8_t buf[kReadSize];
        auto n = transport_.read_until(buf, deadline);
        if (!n) return std::unexpected(SessionError::fail(std::move(n.error())));
        received_ += *n;
        decoder_.feed(std::span<const uint8_t>(buf, *n));
    }
}

// Commands that are not the reply to this transaction are dropped. An _error is returned like a
// _result, so the caller must pass the reply to check_reply.
SResult<Command> Session::await_reply(double transaction, Deadline deadline) {
    for (;;) {
        auto c = next_command(deadline);
        if (!c) return c;
        if ((c->name == "_result" || c->name == "_error") && c->transaction == transaction) return c;
    }
}

SResult<void> Session::check_reply(const Command& reply, const std::string& name) {
    if (reply.name == "_result") return {};
    const Amf* status = first_arg(reply);
    return std::unexpected(refused(fmt::format("{}: {}", name, describe(status)), status));
}

SResult<void> Session::await_publish_start(Deadline deadline) {
    for (;;) {
        auto c = next_command(deadline);
        if (!c) return std::unexpected(std::move(c.error()));
        const Amf* status = first_arg(*c);
        bool is_object = status && status->is_object();
        if (c->name == "onStatus" && is_object && code_of(status) == "NetStream.Publish.Start") return {};
        // An onStatus is judged by its level, while an _error with transaction 5 counts as a
        // failure even without a status object. Commands that show neither success nor failure are
        // skipped and the wait goes on.
        bool failed = (c->name == "_error" && c->transaction == 5) || (is_object && level_is_error(status));
        if (failed) return std::unexpected(refused(fmt::format("publish: {}", describe(status)), status));
    }
}

// One pass: write until the buffer is empty or the transport asks for a retry, read until it asks
// for one, then decode. The result is how far the transport's own byte counter moved during the
// call.
SResult<size_t> Session::pump() {
    uint64_t before = transport_.bytes_written();
    auto& out = encoder_.out();
    while (written_ < out.size()) {
        auto n = transport_.write(std::span(out).subspan(written_));
        if (!n) {
            // The transport takes no more for now; the rest stays in the buffer from written_ on
            // for the next pass.
            if (transport::is_retry(n.error())) break;
            return std::unexpected(SessionError::fail(std::move(n.error()).add_context("sending to the ingest")));
        }
        written_ += *n;
    }
    // Clearing is cheap once all is sent. A partly sent buffer is compacted only past the limit,
    // and written_ must return to 0 along with it, since it is an offset into the buffer.
    if (written_ == out.size()) {
        out.clear();
        written_ = 0;
    } else if (written_ > kCompactAfter) {
        out.erase(out.begin(), out.begin() + static_cast<long>(written_));
        written_ = 0;
    }
    if (auto f = transport_.flush_tls(); !f) {
        return std::unexpected(SessionError::fail(std::move(f.error()).add_context("sending to the ingest")));
    }
    uint8_t buf[kReadSize];
    bool read_any = false;
    for (;;) {
        auto n = transport_.read(buf);
        if (!n) {
            if (transport::is_retry(n.error())) break;
            return std::unexpected(SessionError::fail(std::move(n.error()).add_context("reading from the ingest")));
        }
        // Zero bytes mean the peer has ended the stream, whereas a lack of data for now shows up
        // as a retry error above.
        if (*n == 0) return std::unexpected(SessionError::fail(virodada::Error("ingest closed the connection")));
        received_ += *n;
        read_any = true;
        decoder_.feed(std::span<const uint8_t>(buf, *n));
    }
    // Writing is over for this pass, so answers queued by handle here, and the acknowledgement
    // below, leave with the next one.
    for (;;) {
        auto m = decoder_.next_message();
        if (!m) return std::unexpected(SessionError::fail(std::move(m.error())));
        if (!*m) break;
        if (auto c = handle(std::move(**m))) {
            const Amf* status = first_arg(*c);
            // Once publishing has started, an error status is reported as a failure whatever its
            // code, unlike in establish, where some codes make it a rejection.
            if (c->name == "onStatus" && status && status->is_object() && level_is_error(status)) {
                return std::unexpected(SessionError::fail(virodada::Error(fmt::format("ingest: {}", describe(status)))));
            }
        }
    }
    if (read_any) maybe_acknowledge();
    return static_cast<size_t>(transport_.bytes_written() - before);
}

// The closing commands join the end of the buffer, behind data still unsent, and their replies are
// not awaited. The transport is closed even if the write failed, with at most 500 ms for it or
// less if the deadline is nearer; the write's result is returned afterwards.
virodada::Result<void> Session::finish(const std::string& key, Deadline deadline) {
    net_command("FCUnpublish", 6, Amf::null(), {Amf::str(key)});
    net_command("deleteStream", 7, Amf::null(), {Amf::num(stream_id_)});
    auto w = write_queued_until(deadline);
    transport_.close_gracefully(std::min(deadline, transport::Clock::now() + std::chrono::milliseconds(500)));
    return w;
}

}  // namespace virodada_publisher::rtmp::session
