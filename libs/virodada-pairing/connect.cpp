/*
 * Turns address texts into one open TCP stream and, for a stored peer, into a paired connection.
 * tcp_connect_any hands its texts to resolve_all, merges the answers into one list without
 * duplicates, then starts the attempts slightly apart and keeps the first stream it hears of.
 * Resolving and connecting run on detached threads that report through a Channel, so the caller
 * can stop waiting at the deadline and leave slow threads to end alone. When nothing connects, the
 * errors kept per address decide which advice the message gives.
 */
#include "libs/virodada-pairing/connect.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <thread>

#include "base/channel.hpp"
#include "base/sys/net.hpp"
#include "libs/virodada-pairing/constants.hpp"

#include <fmt/ranges.h>

namespace virodada_pairing {

namespace sys = virodada::sys;
using virodada::Channel;
using virodada::Error;
using virodada::fail;
using virodada::RecvStatus;
using Clock = std::chrono::steady_clock;

namespace {

// Resolving and connecting share this budget: 2 s spent on names leaves 3 s for the attempts.
constexpr auto kBudget = std::chrono::milliseconds(5000);
constexpr auto kStagger = std::chrono::milliseconds(150);

// Clamped at zero, so a deadline already past gives no wait instead of a negative one.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// Starts a detached thread; false when the system has none to give.
template <class F>
bool detach(F&& body) {
    try {
        std::thread(std::forward<F>(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

using Resolved = Result<std::vector<sys::SocketAddress>>;

// The system resolver has no time-out of its own, so each text is resolved
// on its own thread and the caller waits no longer than its budget; a late
// answer is dropped with the channel.
std::vector<std::optional<Resolved>> resolve_all(const std::vector<std::string>& texts, Clock::time_point deadline) {
    // Texts past the first kMaxAttempts are not resolved. An entry still empty on return had no
    // answer in time.
    size_t n = std::min(texts.size(), kMaxAttempts);
    std::vector<std::optional<Resolved>> out(n);
    auto [tx, rx] = Channel<std::pair<size_t, Resolved>>::make();
    for (size_t i = 0; i < n; ++i) {
        // The closure holds its own copies of the text and the sender, since its thread may
        // outlive this call.
        auto resolve = [i, text = texts[i], tx]() mutable {
            auto hp = split_address(text);
            Resolved r = hp ? sys::resolve_tcp(hp->host, hp->port) : Resolved(std::unexpected(hp.error()));
            tx.send({i, std::move(r)});
        };
        if (!detach(resolve)) out[i] = Resolved(virodada::fail("could not start a thread"));
    }
    tx.reset();
    for (size_t got = 0; got < n;) {
        auto r = rx.recv_for(left_until(deadline));
        if (r.status != RecvStatus::Got) break;
        // Answers arrive in any order; the index puts each back in the place of its text, so the
        // caller's order of addresses is kept.
        out[r.value->first] = std::move(r.value->second);
        ++got;
    }
    return out;
}

bool same_address(const sys::SocketAddress& a, const sys::SocketAddress& b) {
    // Lengths are compared first, so memcmp reads only the bytes that both addresses use.
    return a.length == b.length && std::memcmp(&a.storage, &b.storage, a.length) == 0;
}

struct Attempt {
    size_t index;
    Result<sys::Fd> stream;
};

}  // namespace

// In "[::1]:80" the bracket closes at 4, so the host is "::1" and the port text starts at 6. "pc"
// keeps kDefaultPort, while "pc:" fails because a colon must be followed by a port.
Result<HostPort> split_address(const std::string& text) {
    HostPort hp{.host = {}, .port = kDefaultPort};
    std::optional<std::string_view> port;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
            return virodada::failf("invalid address {}", text);
        }
        hp.host = text.substr(1, close - 1);
        if (close + 1 < text.size()) port = std::string_view(text).substr(close + 2);
    } else if (std::ranges::count(text, ':') > 1) {
        // An IPv6 address without brackets cannot carry a port.
        hp.host = text;
    } else if (auto colon = text.find(':'); colon != std::string::npos) {
        hp.host = text.substr(0, colon);
        port = std::string_view(text).substr(colon + 1);
    } else {
        hp.host = text;
    }
    if (hp.host.empty()) return virodada::failf("invalid address {}", text);
    if (port) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
        // from_chars stops at the first character that is no digit, so `end` must reach the end of
        // the text: "80x" is rejected although 80 was read. The range check keeps the cast to
        // uint16_t from losing bits.
        if (port->empty() || ec != std::errc() || end != port->data() + port->size() || value == 0 || value > 65535) {
            return virodada::failf("invalid port in {}", text);
        }
        hp.port = static_cast<uint16_t>(value);
    }
    return hp;
}

Result<Reached> tcp_connect_any(const std::vector<std::string>& addresses) {
    const Clock::time_point deadline = Clock::now() + kBudget;
    std::vector<sys::SocketAddress> collected;
    std::optional<Error> resolve_error;
    for (auto& r : resolve_all(addresses, deadline)) {
        // An empty entry ran out of time; a filled one may still hold an error. Neither ends the
        // loop, since one usable text is enough, and the last error is reported only if no address
        // was collected.
        if (!r) {
            resolve_error = Error("name resolution timed out");
            continue;
        }
        if (!*r) {
            resolve_error = r->error();
            continue;
        }
        for (const auto& a : **r) {
            if (collected.size() >= kMaxAttempts) break;
            // Two texts can resolve to the same address, which would otherwise take two of the
            // eight places and be listed twice in the message.
            bool seen = false;
            for (const auto& c : collected) seen = seen || same_address(a, c);
            if (!seen) collected.push_back(a);
        }
    }
    if (collected.empty()) {
        Error e = resolve_error ? *resolve_error : Error("no network address");
        return std::unexpected(std::move(e).add_context(
            "Could not find that computer. Enter the address and port shown under Share this screen"));
    }

    auto [tx, rx] = Channel<Attempt>::make();
    std::vector<std::optional<Error>> errors(collected.size());
    size_t started = 0;
    size_t reported = 0;
    std::optional<Reached> won;
    // Only the first stream is kept; a later one is dropped with its Attempt. Errors go under the
    // index of their address because reports come in any order.
    auto take = [&](Attempt a) {
        ++reported;
        if (a.stream) {
            if (!won) won = Reached{std::move(*a.stream), collected[a.index].text()};
        } else {
            errors[a.index] = std::move(a.stream.error());
        }
    };
    // Each start waits up to 150 ms for a report before the next one, so with eight silent
    // addresses the last begins after about 1050 ms. A failure reported sooner lets the next start
    // at once, and a success ends the loop.
    for (size_t i = 0; i < collected.size() && !won; ++i) {
        auto left = left_until(deadline);
        if (left.count() <= 0) break;
        // The attempt gets the time still left as its own limit, and copies of all it uses,
        // because it may run on after this function returns.
        if (!detach([i, addr = collected[i], left, tx]() { tx.send(Attempt{i, sys::tcp_connect(addr, left)}); })) {
            errors[i] = Error("could not start a thread");
            ++reported;
            continue;
        }
        ++started;
        if (i + 1 == collected.size()) break;
        auto r = rx.recv_for(std::min(kStagger, left_until(deadline)));
        if (r.status == RecvStatus::Got) take(std::move(*r.value));
    }
    tx.reset();
    while (!won && reported < started) {
        auto r = rx.recv_for(left_until(deadline));
        if (r.status != RecvStatus::Got) break;
        take(std::move(*r.value));
    }
    if (won) return std::move(*won);

    // A refusal means the computer answered that nothing listens on the
    // port; a firewall drops the attempt instead, which runs out of time.
    bool all_refused = reported == collected.size();
    for (const auto& e : errors) all_refused = all_refused && e && e->os_code() == ECONNREFUSED;
    bool all_timed_out = true;
    // An address without a stored error counts as timed out: ETIMEDOUT and no report choose the
    // firewall message, ETIMEDOUT and ECONNREFUSED the general one.
    for (const auto& e : errors) all_timed_out = all_timed_out && (!e || e->os_code() == ETIMEDOUT);
    const uint16_t port = sys::port_of(collected.front());
    std::string message;
    if (all_refused) {
        message = fmt::format("{}{} there: sharing is off on that computer, or it shares on another port. Open Share "
                              "this screen there and enter the address and port it shows",
                              kNothingListens, port);
    } else if (all_timed_out) {
        message = fmt::format("The computer did not answer within {1} s. Its firewall is probably blocking Virodada on "
                              "port {0}: allow incoming TCP connections on port {0} in the firewall there; guest Wi-Fi "
                              "or network isolation can also block connections",
                              port, std::chrono::duration_cast<std::chrono::seconds>(kBudget).count());
    } else {
        message = "Could not reach the sharing computer. Check that Share this screen is open and its firewall "
                  "allows Virodada; guest Wi-Fi or network isolation can also block connections";
    }
    std::vector<std::string> tried;
    for (const auto& a : collected) tried.push_back(a.text());
    return fail(fmt::format("{}. Tried {}.", message, fmt::join(tried, ", ")));
}

Result<sys::Fd> tcp_connect(const std::string& address) {
    Reached r = TRY(tcp_connect_any({address}));
    return std::move(r.stream);
}

namespace service {

// Each tcp_connect_any call starts a new budget, so the stored address, discovery and the found
// addresses can take 5 s, 2 s and 5 s in turn, handshakes not included.
Result<protocol::Connection> connect(const Data& own, const Peer& peer, const Discover& discover) {
    // A failure at the stored address only sends us looking for the peer.
    if (auto stream = tcp_connect(peer.address)) {
        auto c = protocol::connect(std::move(*stream), own, peer);
        // A busy error ends the search just as a success does. Other handshake failures go on to
        // discovery, since another computer may hold the stored address by now.
        if (c || is_busy(c.error())) return c;
    }
    std::optional<std::vector<std::string>> found;
    if (discover) found = discover(peer.discovery_id, kDiscoveryBudget);
    // Reached without a discover function too. A list that is present but empty passes here and
    // fails in tcp_connect_any.
    if (!found) {
        return virodada::failf("{} is not connected. Open Virodada there, or pair again if this computer was removed.",
                               peer.name);
    }
    Reached r = TRY(tcp_connect_any(*found));
    auto c = protocol::connect(std::move(r.stream), own, peer);
    if (!c && !is_busy(c.error())) {
        return std::unexpected(std::move(c.error()).add_context(
            "This computer could not authenticate. It may have been removed there; pair again."));
    }
    return c;
}

}  // namespace service

}  // namespace virodada_pairing
