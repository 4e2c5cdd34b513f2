#pragma once
// The byte layer of every connection to a listener (a kind byte, then
// length-prefixed packets), the pairing exchange on a six-digit code
// (SPAKE2, then four sealed messages), and paired connections (a Noise IK
// handshake, then encrypted typed messages in both directions).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sys/sys.hpp"
#include "libs/virodada-pairing/constants.hpp"
#include "libs/virodada-pairing/crypto/crypto.hpp"
#include "libs/virodada-pairing/crypto/noise.hpp"
#include "libs/virodada-pairing/document.hpp"

namespace virodada_pairing {

using virodada::Error;
using virodada::Result;

class Store;

// The stage at which the host side of a pairing failed; the tag's text is
// the outer message of the error and the cause stays below it.
// `Unrecognised`: what came back is no pairing answer (another program, or
// another version of ours).
enum class PairFailure { Unanswered = 0, Closed = 1, Rejected = 2, NotSaved = 3, Unrecognised = 4 };
std::string_view pair_failure_text(PairFailure f);
// The tag found in an error's chain, if any.
std::optional<PairFailure> pair_failure(const Error& e);

inline constexpr std::string_view kEndOfStream = "end of stream";
// True for the clean end of the peer's stream, under any added context.
bool is_end_of_stream(const Error& e);

Result<std::vector<uint8_t>> read_packet(int fd, size_t limit);
Result<void> write_packet(int fd, std::span<const uint8_t> body);
// Blocking, no Nagle delay, 5-second read and write time-outs.
Result<void> prepare_stream(int fd);

// An open pairing code.
struct Invitation {
    std::string code;  // six ASCII digits, leading zeros kept
    std::chrono::steady_clock::time_point expires;

    static Invitation create();
    bool valid() const { return std::chrono::steady_clock::now() < expires; }
};

Introduction new_introduction(const Data& data, std::string name);
Result<void> validate(const Introduction& intro);

// The SPAKE2 step of the host: sends its message, then reads the remote's.
Result<SecretKey> exchange_as_host(int fd, std::string_view code);
// The SPAKE2 step of the remote, given the host's message already read.
Result<SecretKey> exchange_as_remote(int fd, std::string_view code, std::span<const uint8_t> host_message);
// Whether a packet can be the host's SPAKE2 message: 33 bytes, side A and a
// point of the group. Only such a packet may use up an open code.
bool is_host_spake2_message(std::span<const uint8_t> packet);

Result<std::vector<uint8_t>> seal(const SecretKey& key, std::string_view label, std::span<const uint8_t> plaintext);
Result<std::vector<uint8_t>> open(const SecretKey& key, std::string_view label, std::span<const uint8_t> ciphertext);

// The host side, from the kind byte on; errors carry a PairFailure tag.
Result<Introduction> pair_client(int fd, std::string_view code, const Introduction& own);

using StorePeer = std::function<Result<void>(const Introduction& host)>;
// The remote side, after the listener has read the kind byte and the host's
// SPAKE2 message and taken the invitation.
Result<void> pair_server(int fd, const Invitation& invitation, std::span<const uint8_t> host_message,
                         const Introduction& own, const StorePeer& store_peer);
// The listener's answer when no code is open; the host's SPAKE2 message has
// been read already.
Result<void> decline_pairing(int fd);

// The listener's answer, in place of the first reply of either kind of
// connection, when it cannot serve one more now; the connecting side fails
// with kBusy (a pairing with the tag Unanswered) and may try again.
Result<void> answer_busy(int fd);
inline constexpr std::string_view kBusy = "The other computer is busy. Wait a moment, then try again.";
bool is_busy(const Error& e);

namespace protocol {

struct TransportState {
    TransportKeys keys;
};

struct Message {
    uint8_t kind = 0;
    std::vector<uint8_t> payload;
};

class Sender {
public:
    Result<void> send(uint8_t kind, std::span<const uint8_t> payload);
    // Ends this direction; the peer's next receive sees the end of stream.
    void finish();
    void shutdown();

private:
    friend Result<struct Connection> make_connection(virodada::sys::Fd, const NoiseHandshake&);
    std::shared_ptr<const TransportState> state_;
    uint64_t counter_ = 0;
    virodada::sys::Fd fd_;
};

class Receiver {
public:
    Result<Message> receive();
    void shutdown();

private:
    friend Result<struct Connection> make_connection(virodada::sys::Fd, const NoiseHandshake&);
    std::shared_ptr<const TransportState> state_;
    uint64_t counter_ = 0;
    virodada::sys::Fd fd_;
};

struct Connection {
    Sender sender;
    Receiver receiver;
};

Result<Connection> make_connection(virodada::sys::Fd stream, const NoiseHandshake& hs);

// The connecting side, on a freshly connected stream to the peer's listener.
Result<Connection> connect(virodada::sys::Fd stream, const Data& own, const Peer& peer);

struct Accepted {
    Connection connection;
    Key initiator{};
};
// The listener's side, after it read the kind byte 0x02; `store` is a
// snapshot that says which keys may connect.
Result<Accepted> accept(virodada::sys::Fd stream, const Store& store);

}  // namespace protocol

}  // namespace virodada_pairing
