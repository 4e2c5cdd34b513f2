// The connector's race and its messages, against real sockets on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/sys/net.hpp"
#include "libs/virodada-pairing/connect.hpp"
#include "libs/virodada-pairing/constants.hpp"

namespace vp = virodada_pairing;
namespace sys = virodada::sys;
using namespace std::chrono_literals;

namespace {

// A port that refuses connections: bound on every address but never
// listening, and held while the test runs, so that no other test's listener
// can take it in the meantime (a port bound once and closed could be).
class RefusingPort {
public:
    // The zeroed port in the address below makes the kernel pick a free one. A bound TCP socket
    // that never listens answers a connection attempt with a refusal, so callers see it at once
    // instead of waiting for a timeout.
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        // The ASSERT macros return from the function and cannot be used in a constructor, so a
        // failed bind is reported with EXPECT.
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        // The port is known only after bind, so it is read back from the socket.
        port_ = sys::port_of(*sys::local_address(fd_.get()));
    }
    uint16_t port() const { return port_; }

private:
    // Kept for the life of the object, because closing the socket would release the port.
    sys::Fd fd_;
    uint16_t port_ = 0;
};

}  // namespace

TEST(PairingConnect, EveryAddressRefusingSaysNothingListensThere) {
    RefusingPort held_a, held_b;
    uint16_t a = held_a.port();
    uint16_t b = held_b.port();
    std::string first = "127.0.0.1:" + std::to_string(a);
    std::string second = "127.0.0.1:" + std::to_string(b);
    // The first address is given twice on purpose. The message must list it once, and the port it
    // names in its opening sentence is that of the first address.
    auto r = vp::tcp_connect_any({first, second, first});
    ASSERT_FALSE(r);
    std::string text = r.error().message();
    EXPECT_TRUE(text.starts_with("Nothing listens on port " + std::to_string(a) +
                                 " there: sharing is off on that computer, or it shares on another port."))
        << text;
    EXPECT_TRUE(text.ends_with(". Tried " + first + ", " + second + ".")) << text;
    EXPECT_EQ(text.find("firewall"), std::string::npos) << "a refusal is no firewall's doing: " << text;
}

// A listener whose queue of connections waiting to be accepted is full
// drops new attempts, as a firewall does: they run out of time.
TEST(PairingConnect, AnAttemptThatRunsOutOfTimeNamesTheFirewall) {
    sys::Fd full(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(full.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    // With a backlog of 0 Linux still queues one finished connection, which the first attempt
    // takes up.
    ASSERT_EQ(::listen(full.get(), 0), 0);
    const uint16_t port = sys::port_of(*sys::local_address(full.get()));
    const std::string address = "127.0.0.1:" + std::to_string(port);
    // One connection fills a queue of no length; nothing is ever accepted.
    auto queued = vp::tcp_connect_any({address});
    // Succeeds without an accept, because the kernel completes the handshake for a listening
    // socket by itself.
    ASSERT_TRUE(queued) << queued.error().message();
    // Started after the first connection, so that only the attempt that times out is measured.
    auto start = std::chrono::steady_clock::now();
    auto r = vp::tcp_connect_any({address});
    ASSERT_FALSE(r) << "the queue never filled";
    const std::string text = r.error().message();
    EXPECT_TRUE(text.starts_with("The computer did not answer within 5 s. Its firewall is probably blocking Virodada "
                                 "on port " + std::to_string(port) + ":"))
        << text;
    EXPECT_NE(text.find("allow incoming TCP connections on port " + std::to_string(port) + " in the firewall there"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with(". Tried " + address + ".")) << text;
    // The attempt is given 5 s, and the other two allow for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 7s);
}

// A bare IPv6 address is the delicate case. In ::1 the last colon belongs to the address, so the 1
// must not be read as a port; a port needs brackets, as in [::1]:4000. Brackets are stripped from
// the host, while a zone such as %lo stays. A port that is present but empty, 0 or 65536, one past
// the 16-bit limit, refuses the whole text and does not fall back to the default.
TEST(PairingConnect, AnAddressWithoutAPortUsesTheSharingPort) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, uint16_t>> want;
    } cases[] = {
        {"127.0.0.1", std::pair{"127.0.0.1", vp::kDefaultPort}},
        {"localhost", std::pair{"localhost", vp::kDefaultPort}},
        {"[::1]", std::pair{"::1", vp::kDefaultPort}},
        {"::1", std::pair{"::1", vp::kDefaultPort}},
        {"fe80::1%lo", std::pair{"fe80::1%lo", vp::kDefaultPort}},
        {"desk.local:4000", std::pair{"desk.local", uint16_t{4000}}},
        {"[::1]:4000", std::pair{"::1", uint16_t{4000}}},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:0", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"[::1]x", std::nullopt},
        {"[::1", std::nullopt},
        {":4000", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = vp::split_address(c.text);
        // Comparing presence first covers both directions: a refused address that was expected to
        // parse, and the reverse. After it, a missing result means the row is done.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (!got) continue;
        EXPECT_EQ(got->host, c.want->first) << c.text;
        EXPECT_EQ(got->port, c.want->second) << c.text;
    }
}

TEST(PairingConnect, AListeningAddressWinsOverRefusingOnes) {
    // Port 0 lets the kernel choose, and the address is then built from the port it chose.
    auto listener = sys::tcp_listen_any_ipv4(0);
    std::string open = "127.0.0.1:" + std::to_string(sys::port_of(*sys::local_address(listener->get())));
    RefusingPort refusing;
    // The refusing address comes first, so a connector that gave up at the first failure would not
    // pass.
    auto r = vp::tcp_connect_any({"127.0.0.1:" + std::to_string(refusing.port()), open});
    ASSERT_TRUE(r) << r.error().message();
    // The result reports the address in the text form it was given.
    EXPECT_EQ(r->address, open);
}

TEST(PairingConnect, UnusableAddressesFailWithinTheBudget) {
    // The top-level name invalid is reserved and does not resolve. Port 0 cannot be connected to
    // and gets the same message as an unknown name, so the user is told what to enter in either
    // case.
    const std::pair<std::string, std::string> cases[] = {
        {"name.invalid", "Could not find that computer. Enter the address and port shown under Share this screen"},
        {"127.0.0.1:0", "Could not find that computer. Enter the address and port shown under Share this screen"},
        {"name.invalid:45839", "Could not find that computer. Enter the address and port shown under Share this screen"},
    };
    for (const auto& [address, message] : cases) {
        auto start = std::chrono::steady_clock::now();
        auto r = vp::tcp_connect_any({address});
        ASSERT_FALSE(r) << address;
        EXPECT_EQ(r.error().message(), message) << address;
        // Name resolution shares the connector's five seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 7s) << address;
    }
}

TEST(PairingConnect, OnlyTheFirstEightAddressesAreTried) {
    std::vector<RefusingPort> held(9);
    std::vector<std::string> nine;
    for (int i = 0; i < 9; ++i) nine.push_back("127.0.0." + std::to_string(i + 1) + ":" + std::to_string(held[i].port()));
    auto r = vp::tcp_connect_any(nine);
    ASSERT_FALSE(r);
    // Index 7 is the eighth address and must appear in the list of those tried. Index 8 is the
    // ninth and must not.
    EXPECT_NE(r.error().message().find(nine[7]), std::string::npos);
    EXPECT_EQ(r.error().message().find(nine[8]), std::string::npos);
}
