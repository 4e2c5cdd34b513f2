/*
 * Keeps the application's view of its paired computers: it opens their store, turns stored peers
 * into machine entries, and pairs with a new computer over TCP. For a pairing, typed_code reduces
 * the user's input to six digits, introduction supplies this computer's cleaned name, and
 * pair_at_addresses connects and runs the exchange. The resulting peer is only returned, so the
 * caller has to store it before recordable_machines can find it. Nothing is cached here; store()
 * opens the file anew on each call.
 */
#include "paired/paired.hpp"

#include <cerrno>
#include <chrono>

#include "base/sys/sys.hpp"
#include "base/utf8.hpp"
#include "libs/virodada-pairing/connect.hpp"
#include "libs/virodada-pairing/constants.hpp"
#include "libs/virodada-pairing/protocol.hpp"
#include "paths/paths.hpp"

namespace virodada::paired {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFallbackName = "This computer";
constexpr std::string_view kStoreFile = "paired-computers.json";
constexpr size_t kMaxNameChars = 64;

// Takes a decoded code point, not a byte: in UTF-8 the bytes 0x80 to 0x9f also occur inside
// ordinary letters, such as the second byte of "À".
bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// The error's text and its causes after ": ", without trailing full stops.
std::string full_text(const Error& e) {
    // Callers set this inside a sentence and add their own full stop, so one left at the end would
    // show twice.
    std::string t = e.to_string(true);
    while (!t.empty() && t.back() == '.') t.pop_back();
    return t;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

}  // namespace

// may_record decides first: a peer with can_record set but may_record clear, as pair_at_addresses
// returns it, shows as "paired".
std::string_view kind_text(const virodada_pairing::Peer& peer) {
    if (!peer.may_record) return "paired";
    return peer.can_record ? "can record each other" : "may record this screen";
}

// "123 456" gives "123456", while "123-456", digits of other scripts and text that does not decode
// give nothing. The length is checked after the white space is gone, so spacing does not count
// towards the six.
std::optional<std::string> typed_code(std::string_view typed) {
    std::string digits;
    for (size_t at = 0; at < typed.size();) {
        auto d = utf8::decode_at(typed, at);
        if (!d) return std::nullopt;
        if (!is_white_space(d->code_point)) {
            if (d->code_point < '0' || d->code_point > '9') return std::nullopt;
            digits.push_back(char(d->code_point));
        }
        at += d->length;
    }
    if (digits.size() != 6) return std::nullopt;
    return digits;
}

Result<virodada_pairing::Store> store() {
    return virodada_pairing::Store::open(paths::config_dir() / kStoreFile);
}

config::Machine machine_of(const virodada_pairing::Peer& peer) {
    return {.name = peer.name, .ssh = "", .remote_bin = std::nullopt, .paired = peer.identity()};
}

Result<std::vector<config::Machine>> recordable_machines() {
    std::vector<config::Machine> out;
    std::error_code ec;
    // With an error code passed, exists returns false instead of throwing, so a folder that cannot
    // be examined also gives an empty list. A store that exists but fails to open is returned as
    // an error.
    if (!fs::exists(paths::config_dir() / kStoreFile, ec)) return out;
    const auto s = TRY(store());
    for (const auto& p : s.data().peers) {
        // `pipe` applies the same test before it connects, so a listed machine is not refused
        // there unless the store has changed since.
        if (virodada_pairing::recordable(p)) out.push_back(machine_of(p));
    }
    return out;
}

std::string computer_name_from(std::string_view raw) {
    // Invalid bytes are replaced first, because the loop below stops at the first one it cannot
    // decode and would lose the rest of the name.
    std::string text = replace_invalid_utf8(raw);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    std::string out;
    size_t kept = 0;
    // The limit counts characters kept, not bytes: 64 four-byte characters pass as 256 bytes, and
    // a dropped control character uses up none of it.
    for (size_t at = 0; at < text.size() && kept < kMaxNameChars;) {
        auto d = utf8::decode_at(text, at);
        if (!d) break;
        if (!is_control(d->code_point)) {
            out.append(text, at, d->length);
            ++kept;
        }
        at += d->length;
    }
    // Another computer refuses an empty name, which would fail every pairing.
    if (out.empty()) return std::string(kFallbackName);
    return out;
}

std::string computer_name() {
    auto name = sys::host_name();
    if (!name) return std::string(kFallbackName);
    return computer_name_from(*name);
}

virodada_pairing::Introduction introduction(const virodada_pairing::Data& data) {
    return virodada_pairing::new_introduction(data, computer_name());
}

std::expected<virodada_pairing::Peer, std::string> pair_at_addresses(const std::vector<std::string>& addresses,
                                                                     const std::string& code,
                                                                     const virodada_pairing::Introduction& own) {
    using virodada_pairing::PairFailure;
    // One connection is used for the whole attempt. If pairing then fails, the remaining addresses
    // are not tried with the code.
    auto reached = virodada_pairing::tcp_connect_any(addresses);
    if (!reached) {
        return std::unexpected(
            fmt::format("Could not connect: {}. The pairing code has not been checked.", full_text(reached.error())));
    }
    auto intro = virodada_pairing::pair_client(reached->stream.get(), code, own);
    if (!intro) {
        const std::string& at = reached->address;
        const auto& e = intro.error();
        // An error that is no known pairing failure becomes -1, which matches no case. Since each
        // case returns, only such an error reaches the general text after the switch.
        switch (virodada_pairing::pair_failure(e).value_or(static_cast<PairFailure>(-1))) {
            case PairFailure::Unanswered:
                if (virodada_pairing::is_busy(e)) {
                    return std::unexpected(std::string(
                        "The other computer is pausing after a failed attempt. Wait a moment, then try again with "
                        "the code it shows now."));
                }
                // A blocking socket whose receive timeout runs out reports EAGAIN or EWOULDBLOCK
                // rather than ETIMEDOUT, so all three count as silence. Other errors are told to
                // the user as a closed connection.
                if (e.os_code() == EAGAIN || e.os_code() == EWOULDBLOCK || e.os_code() == ETIMEDOUT) {
                    return std::unexpected(fmt::format(
                        "{} accepted the connection but did not answer within {} s: it is not a Virodada pairing "
                        "listener, or a different version.",
                        at, std::chrono::duration_cast<std::chrono::seconds>(virodada_pairing::kIoTimeout).count()));
                }
                // Our own listener hangs up at once on a computer that
                // failed a moment ago, so that is said too.
                return std::unexpected(fmt::format(
                    "{0} closed the connection without an answer. If Virodada there is pausing after a failed "
                    "attempt, wait a moment and try again with the code it shows now; otherwise {0} is not a "
                    "Virodada pairing listener, or a different version.",
                    at));
            case PairFailure::Unrecognised:
                return std::unexpected(fmt::format(
                    "{} answered, but not as Virodada does: it is not a Virodada pairing listener, or a different "
                    "version.",
                    at));
            case PairFailure::Closed:
                return std::unexpected(std::string(
                    "No pairing code is open on the other computer. Open Advanced settings > Machines there and "
                    "choose Share this screen or Pair another computer, then enter the code it shows."));
            case PairFailure::Rejected:
                return std::unexpected(std::string("That code did not match. Enter the new code shown on the other computer."));
            case PairFailure::NotSaved:
                return std::unexpected(std::string(
                    "The code matched, but the other computer could not save the pairing. Check Virodada there, then "
                    "pair again with the code it shows."));
        }
        return std::unexpected(
            fmt::format("Could not pair: {}. Open Share this screen there for a new code.", e.to_string(true)));
    }
    virodada_pairing::Peer p;
    p.key = intro->key;
    p.name = intro->name;
    p.discovery_id = intro->discovery_id;
    p.address = reached->address;
    // The rights are one-way for the side that entered the code: this computer can record the
    // other, but the other gains no right to record this screen.
    p.may_record = false;
    p.can_record = true;
    return p;
}

}  // namespace virodada::paired
