/*
 * Carries pairing and the later encrypted connections over a stream socket. Pairing runs SPAKE2 on
 * the six-digit code, swaps sealed introductions and ends with a sealed "confirmed" and "saved";
 * pair_client and pair_server are its two ends and must keep their steps in matching order. Paired
 * computers instead run the two-message Noise handshake in connect and accept, which yields a
 * Sender and a Receiver with a counter each. Apart from the leading kind byte, everything travels
 * through the packet framing of read_packet and write_packet.
 */
#include "libs/virodada-pairing/protocol.hpp"

#include <sodium.h>
#include <sys/socket.h>

#include <limits>

#include "base/sys/net.hpp"
#include "base/utf8.hpp"
#include "libs/virodada-pairing/crypto/spake2.hpp"
#include "libs/virodada-pairing/packet.hpp"
#include "libs/virodada-pairing/store.hpp"

namespace virodada_pairing {

namespace sys = virodada::sys;
using virodada::fail;

namespace {

constexpr std::string_view kCodeText = "Enter the six-digit code shown on the other computer.";
constexpr std::string_view kSpakeFailed = "Pairing failed. Ask for a new code and try again.";
constexpr std::string_view kCodeMismatch = "That code did not match. Ask for a new code and try again.";
constexpr std::string_view kExpired = "pairing code expired";
constexpr std::string_view kConfirmed = "confirmed";
constexpr std::string_view kSaved = "saved";
constexpr uint8_t kDecline = 0x00;
constexpr uint8_t kBusyAnswer = 0x02;

bool is_busy_answer(std::span<const uint8_t> packet) { return packet.size() == 1 && packet[0] == kBusyAnswer; }

// The same word serves as message and kind; is_busy() looks at the kind, so added context does not
// hide it.
std::unexpected<Error> busy() { return std::unexpected(Error(std::string(kBusy)).with_kind(std::string(kBusy))); }

// Adds the failure's fixed text as context to an error and lets a success pass unchanged.
// pair_failure() later finds the failure by that text.
template <class T>
Result<T> tagged(Result<T> r, PairFailure f) {
    if (!r) r.error().add_context(std::string(pair_failure_text(f)));
    return r;
}

Result<void> check_code(std::string_view code) {
    if (code.size() != 6) return fail(std::string(kCodeText));
    for (char c : code) {
        if (c < '0' || c > '9') return fail(std::string(kCodeText));
    }
    return {};
}

// Both sides pass the host identity first and the remote identity second, whichever side they are.
// Swapping them on one end would give different keys.
Result<Spake2> start_spake(Spake2::Side side, std::string_view code) {
    return Spake2::start(side, bytes_of(code), bytes_of(kHostIdentity), bytes_of(kRemoteIdentity));
}

// Replaces the detailed reason with one message for the user. A wrong code usually passes this
// point and shows up when the first sealed packet is opened.
Result<SecretKey> finish_spake(const Spake2& s, std::span<const uint8_t> peer) {
    auto key = s.finish(peer);
    if (!key) return fail(std::string(kSpakeFailed));
    return key;
}

Result<std::vector<uint8_t>> send_sealed_json(int fd, const SecretKey& key, std::string_view label,
                                              const Introduction& intro) {
    auto text = encode_introduction(intro);
    if (!text.value) return fail(text.error);
    auto sealed = TRY(seal(key, label, bytes_of(*text.value)));
    TRY(write_packet(fd, sealed));
    return sealed;
}

Result<Introduction> read_sealed_introduction(int fd, const SecretKey& key, std::string_view label) {
    auto packet = TRY(read_packet(fd, kLimitIntroduction));
    auto plain = TRY(open(key, label, packet));
    auto intro = decode_introduction({reinterpret_cast<const char*>(plain.data()), plain.size()});
    if (!intro.value) return fail(intro.error);
    return *intro.value;
}

// A packet that does not decrypt gives the error from open(); `mismatch` covers one that decrypts
// to a different word.
Result<void> read_sealed_word(int fd, const SecretKey& key, std::string_view label, std::string_view word,
                              std::string_view mismatch) {
    auto packet = TRY(read_packet(fd, kLimitConfirmation));
    auto plain = TRY(open(key, label, packet));
    if (std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()) != word) {
        return fail(std::string(mismatch));
    }
    return {};
}

Result<void> send_sealed_word(int fd, const SecretKey& key, std::string_view label, std::string_view word) {
    auto sealed = TRY(seal(key, label, bytes_of(word)));
    return write_packet(fd, sealed);
}

Result<void> send_all(int fd, std::span<const uint8_t> data) {
    // One send may take just part of the data, so the rest is offered again until nothing is left.
    while (!data.empty()) {
        size_t n = TRY(sys::send_some(fd, data));
        data = data.subspan(n);
    }
    return {};
}

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

}  // namespace

std::string_view pair_failure_text(PairFailure f) {
    switch (f) {
        case PairFailure::Unanswered: return "the pairing request was not answered";
        case PairFailure::Closed: return "no pairing code is open there";
        case PairFailure::Rejected: return "the code was rejected";
        case PairFailure::NotSaved: return "the pairing was not saved there";
        case PairFailure::Unrecognised: return "the answer is not a pairing answer";
    }
    return "";
}

// Compares whole texts, so the strings in pair_failure_text() act as identifiers and must stay
// distinct. The first frame that matches decides.
std::optional<PairFailure> pair_failure(const Error& e) {
    for (const std::string& frame : e.chain()) {
        for (auto f : {PairFailure::Unanswered, PairFailure::Closed, PairFailure::Rejected, PairFailure::NotSaved,
                       PairFailure::Unrecognised}) {
            if (frame == pair_failure_text(f)) return f;
        }
    }
    return std::nullopt;
}

bool is_end_of_stream(const Error& e) { return e.kind() == kEndOfStream; }

Result<std::vector<uint8_t>> read_packet(int fd, size_t limit) {
    PacketRead r = read_packet_from(
        [fd](uint8_t* buf, size_t size) -> long {
            auto n = sys::recv_some(fd, {buf, size});
            // Packet reading expects a negative errno. An error without a code becomes EIO,
            // because a returned 0 would pass for the end of the stream.
            if (!n) return -static_cast<long>(n.error().os_code() ? n.error().os_code() : EIO);
            return static_cast<long>(*n);
        },
        limit);
    switch (r.status) {
        case PacketStatus::Ok: return std::move(r.body);
        case PacketStatus::EndOfStream:
            // The kind is set as well as the text, since is_end_of_stream() tests the kind.
            return std::unexpected(Error(std::string(kEndOfStream)).with_kind(std::string(kEndOfStream)));
        case PacketStatus::Truncated: return fail("truncated packet");
        case PacketStatus::InvalidSize: return fail("invalid packet size");
        case PacketStatus::ReadError: return virodada::fail_errno(r.os_code);
    }
    return fail("truncated packet");
}

Result<void> write_packet(int fd, std::span<const uint8_t> body) {
    // The largest body, 61440 bytes, fits the 16-bit length. A body of 300 bytes is announced as
    // 0x01 0x2c. An empty body would be announced as 0, which the reader refuses.
    if (body.size() > kMaxPacket) return fail("packet too large");
    uint8_t len[2] = {static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    TRY(send_all(fd, len));
    return send_all(fd, body);
}

// pair_client and connect call this before their first byte; pair_server and accept use the stream
// as their caller set it up.
Result<void> prepare_stream(int fd) {
    TRY(sys::set_blocking(fd));
    TRY(sys::set_tcp_nodelay(fd));
    TRY(sys::set_io_timeouts(fd, kIoTimeout));
    return {};
}

Invitation Invitation::create() {
    // Lemire's multiply-and-reject: uniform over 0..999999 with no modulo bias.
    uint64_t product = 0;
    do {
        // The upper 32 bits become the code and the lower 32 decide on a redraw. Accepting lower
        // halves up to 4095999999 leaves a window of 4096 * 1000000 values, so each code is
        // reached by exactly 4096 draws, and under 5 percent are redrawn. A draw of 2147483648
        // gives upper half 500000 and lower half 0, so it is kept.
        product = uint64_t{random_u32()} * 1000000u;
    } while (static_cast<uint32_t>(product) > 4095999999u);
    Invitation inv;
    // Zero padding keeps the six digits that check_code() demands: 42 becomes "000042".
    inv.code = fmt::format("{:06}", product >> 32);
    // The steady clock is used so that changing the system time neither extends nor shortens the
    // 120 seconds.
    inv.expires = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    return inv;
}

Introduction new_introduction(const Data& data, std::string name) {
    Introduction i;
    i.key = data.public_key;
    i.name = std::move(name);
    i.discovery_id = data.discovery_id;
    i.major = kProtocolMajor;
    return i;
}

Result<void> validate(const Introduction& intro) {
    // Tested first, so a computer with another major version gets the advice to update rather than
    // a complaint about some other field.
    if (intro.major != kProtocolMajor) return fail("Update Virodada on both computers, then pair again.");
    // The limit counts UTF-8 bytes, not characters; a name of 43 three-byte characters has 129
    // bytes and is refused.
    if (intro.name.empty() || intro.name.size() > 128) return fail("invalid computer name");
    auto chars = virodada::decode_utf8(intro.name);
    if (!chars) return fail("invalid computer name");
    for (char32_t c : *chars) {
        if (is_control(c)) return fail("invalid computer name");
    }
    if (intro.discovery_id.size() != 32) return fail("invalid discovery identity");
    for (char c : intro.discovery_id) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return fail("invalid discovery identity");
    }
    if (intro.key == Key{}) return fail("invalid device key");
    return {};
}

// Encrypts under a key derived from the session key and the label. The counter is fixed at 0, so a
// label must seal just one message per session key; a second would repeat key and nonce. That is
// why "host", "remote", "confirm" and "saved" all differ.
Result<std::vector<uint8_t>> seal(const SecretKey& key, std::string_view label, std::span<const uint8_t> plaintext) {
    SecretKey message_key;
    if (!hkdf_sha256(bytes_of(kPairingSalt), key.view(), bytes_of(label), message_key.mut())) {
        return fail("pairing key derivation failed");
    }
    auto out = aead_seal(message_key, 0, bytes_of(kPairingSalt), plaintext);
    if (!out) return fail("pairing encryption failed");
    return out;
}

Result<std::vector<uint8_t>> open(const SecretKey& key, std::string_view label, std::span<const uint8_t> ciphertext) {
    SecretKey message_key;
    if (!hkdf_sha256(bytes_of(kPairingSalt), key.view(), bytes_of(label), message_key.mut())) {
        return fail("pairing key derivation failed");
    }
    auto out = aead_open(message_key, 0, bytes_of(kPairingSalt), ciphertext);
    // SPAKE2 does not notice a wrong code, so the differing keys come to light here as a failed
    // decryption. Hence the wording about the code.
    if (!out) return fail(std::string(kCodeMismatch));
    return out;
}

// Tests the size before touching the first byte, and starts libsodium before using its point
// check. sodium_init() returns 1 when already started, which also passes.
bool is_host_spake2_message(std::span<const uint8_t> packet) {
    return packet.size() == kSpake2MessageSize && packet[0] == static_cast<uint8_t>(Spake2::Side::A) &&
           sodium_init() >= 0 && crypto_core_ed25519_is_valid_point(packet.data() + 1) == 1;
}

// The host sends its SPAKE2 message first and then sorts the reply: one decline byte, one busy
// byte, or the remote's own message. Anything else fails in finish_spake() and counts as
// unrecognised.
Result<SecretKey> exchange_as_host(int fd, std::string_view code) {
    TRY(check_code(code));
    Spake2 s = TRY(start_spake(Spake2::Side::A, code));
    TRY(tagged(write_packet(fd, s.message()), PairFailure::Unanswered));
    auto read = read_packet(fd, kLimitSpake2);
    if (!read) {
        // A stream that ends, breaks or stays silent went unanswered; bytes
        // that make no packet of ours are another program's answer.
        const bool unreadable = read.error().os_code() == 0 && !is_end_of_stream(read.error());
        return tagged<SecretKey>(std::unexpected(std::move(read.error())),
                                 unreadable ? PairFailure::Unrecognised : PairFailure::Unanswered);
    }
    const std::vector<uint8_t>& peer = *read;
    if (peer.size() == 1 && peer[0] == kDecline) return fail(std::string(pair_failure_text(PairFailure::Closed)));
    if (is_busy_answer(peer)) return tagged<SecretKey>(busy(), PairFailure::Unanswered);
    return tagged(finish_spake(s, peer), PairFailure::Unrecognised);
}

// The caller has already read the host's message. Our own is sent before that one is examined,
// because the host waits for it.
Result<SecretKey> exchange_as_remote(int fd, std::string_view code, std::span<const uint8_t> host_message) {
    TRY(check_code(code));
    Spake2 s = TRY(start_spake(Spake2::Side::B, code));
    TRY(write_packet(fd, s.message()));
    return finish_spake(s, host_message);
}

Result<Introduction> pair_client(int fd, std::string_view code, const Introduction& own) {
    TRY(prepare_stream(fd));
    uint8_t kind = kKindPairing;
    // The kind byte goes out bare, without a length, ahead of the first packet.
    TRY(tagged(send_all(fd, {&kind, 1}), PairFailure::Unanswered));
    SecretKey key = TRY(exchange_as_host(fd, code));

    // The lambda gives TRY a function of its own to return from, so a failure in either step
    // passes through tagged(). With a wrong code the remote cannot open our introduction and
    // pair_server returns without answering, which appears here as a rejection.
    auto peer = tagged(
        [&]() -> Result<Introduction> {
            TRY(send_sealed_json(fd, key, "host", own));
            return read_sealed_introduction(fd, key, "remote");
        }(),
        PairFailure::Rejected);
    if (!peer) return peer;
    // Kept outside tagged(), so the advice to update or the complaint about a name is not labelled
    // as a rejected code.
    TRY(validate(*peer));

    TRY(tagged(
        [&]() -> Result<void> {
            TRY(send_sealed_word(fd, key, "confirm", kConfirmed));
            return read_sealed_word(fd, key, "saved", kSaved, "Pairing was not saved on the other computer.");
        }(),
        PairFailure::NotSaved));
    return peer;
}

// The caller has already consumed the kind byte and the host's first message. Nothing is stored
// until the host has proved the code, passed validation and confirmed.
Result<void> pair_server(int fd, const Invitation& invitation, std::span<const uint8_t> host_message,
                         const Introduction& own, const StorePeer& store_peer) {
    if (!invitation.valid()) return fail(std::string(kExpired));
    SecretKey key = TRY(exchange_as_remote(fd, invitation.code, host_message));
    Introduction host = TRY(read_sealed_introduction(fd, key, "host"));
    TRY(validate(host));
    TRY(send_sealed_json(fd, key, "remote", own));
    TRY(read_sealed_word(fd, key, "confirm", kConfirmed, "pairing confirmation failed"));
    // Checked again because the exchange takes time and the code may have expired since the first
    // check.
    if (!invitation.valid()) return fail(std::string(kExpired));
    // Storing comes before "saved", so the host hears of success only after it happened. If the
    // last send fails, the peer stays stored here while the host reports that the pairing was not
    // saved.
    TRY(store_peer(host));
    return send_sealed_word(fd, key, "saved", kSaved);
}

Result<void> decline_pairing(int fd) {
    // A complete packet written out by hand: the length 1 in two big-endian bytes, then the answer
    // byte.
    const uint8_t reply[3] = {0x00, 0x01, kDecline};
    return send_all(fd, reply);
}

Result<void> answer_busy(int fd) {
    const uint8_t reply[3] = {0x00, 0x01, kBusyAnswer};
    return send_all(fd, reply);
}

bool is_busy(const Error& e) { return e.kind() == kBusy; }

namespace protocol {

namespace {

constexpr uint64_t kLastCounter = std::numeric_limits<uint64_t>::max();

Result<void> expect_empty(const std::vector<uint8_t>& payload) {
    if (!payload.empty()) return fail("unexpected handshake payload");
    return {};
}

}  // namespace

// Splits a finished handshake into two halves that can be used independently. Each owns its own
// descriptor of the same socket, and the shared state keeps the keys alive until both are gone.
Result<Connection> make_connection(sys::Fd stream, const NoiseHandshake& hs) {
    auto state = std::make_shared<TransportState>();
    state->keys = TRY(hs.split());
    sys::Fd second = TRY(sys::dup_fd(stream.get()));
    Connection c;
    c.sender.state_ = state;
    c.sender.fd_ = std::move(stream);
    c.receiver.state_ = state;
    c.receiver.fd_ = std::move(second);
    return c;
}

Result<void> Sender::send(uint8_t kind, std::span<const uint8_t> payload) {
    if (payload.size() > kMaxTransportPayload) return fail("packet too large");
    std::vector<uint8_t> plain;
    plain.reserve(payload.size() + 1);
    plain.push_back(kind);
    plain.insert(plain.end(), payload.begin(), payload.end());
    // The highest counter value is never used for a packet; Noise reserves that nonce. The counter
    // also cannot wrap to 0 and repeat one.
    if (counter_ == kLastCounter) return fail("transport exhausted");
    auto cipher = TRY(aead_seal(state_->keys.send, counter_, {}, plain));
    wipe(plain.data(), plain.size());
    // Advanced before the write, so a packet that fails to go out still uses up its counter and no
    // nonce serves twice.
    ++counter_;
    return write_packet(fd_.get(), cipher);
}

// Ends the sending direction alone: the peer sees the end of the stream, while our Receiver can go
// on reading.
void Sender::finish() { sys::shutdown_socket(fd_.get(), SHUT_WR); }
// Acts on the socket rather than this descriptor, so it ends the Receiver's half too.
void Sender::shutdown() { sys::shutdown_socket(fd_.get(), SHUT_RDWR); }

Result<Message> Receiver::receive() {
    auto packet = TRY(read_packet(fd_.get(), kLimitTransport));
    if (counter_ == kLastCounter) return fail("transport exhausted");
    // The counter is not transmitted; both ends count. A packet that is repeated, dropped or out
    // of order therefore fails to decrypt, and the counter advances just on success.
    auto plain = TRY(aead_open(state_->keys.receive, counter_, {}, packet));
    ++counter_;
    // Sender puts the kind byte in front of every payload, so plain[0] must exist before it is
    // read.
    if (plain.empty()) return fail("empty transport packet");
    Message m;
    m.kind = plain[0];
    m.payload.assign(plain.begin() + 1, plain.end());
    wipe(plain.data(), plain.size());
    return m;
}

void Receiver::shutdown() { sys::shutdown_socket(fd_.get(), SHUT_RDWR); }

Result<Connection> connect(sys::Fd stream, const Data& own, const Peer& peer) {
    TRY(prepare_stream(stream.get()));
    uint8_t kind = kKindPaired;
    TRY(send_all(stream.get(), {&kind, 1}));
    KeyPair s{own.secret, own.public_key};
    NoiseHandshake hs = NoiseHandshake::initiator(bytes_of(kTransportPrologue), s, peer.key);
    auto first = TRY(hs.write_message({}));
    TRY(write_packet(stream.get(), first));
    auto second = TRY(read_packet(stream.get(), kLimitHandshake));
    // Must come before read_message(), which would take the single byte for a broken handshake
    // message. A real reply is longer, as it contains a 32-byte ephemeral key.
    if (is_busy_answer(second)) return busy();
    TRY(expect_empty(TRY(hs.read_message(second))));
    return make_connection(std::move(stream), hs);
}

// The caller must have read the kind byte already, since the first thing read here is a handshake
// packet.
Result<Accepted> accept(sys::Fd stream, const Store& store) {
    KeyPair s{store.data().secret, store.data().public_key};
    NoiseHandshake hs = NoiseHandshake::responder(bytes_of(kTransportPrologue), s);
    auto first = TRY(read_packet(stream.get(), kLimitHandshake));
    TRY(expect_empty(TRY(hs.read_message(first))));
    if (!hs.remote_static()) return fail("missing device identity");
    Key initiator = *hs.remote_static();
    // The first message reveals the initiator's static key. Checking it before the reply is
    // written means that an unpaired computer gets no handshake answer and no transport keys are
    // made.
    if (!store.allowed(initiator)) return fail("unpaired computer");
    auto second = TRY(hs.write_message({}));
    TRY(write_packet(stream.get(), second));
    Accepted a{TRY(make_connection(std::move(stream), hs)), initiator};
    return a;
}

}  // namespace protocol

}  // namespace virodada_pairing
