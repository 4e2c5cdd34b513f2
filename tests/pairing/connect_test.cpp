// The connector's race and its messages, against real sockets on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/sys/net.hpp"
#include "libs/virodada-pairing/connect.hpp"

namespace vp = virodada_pairing;
namespace sys = virodada::sys;
using namespace std::chrono_literals;

namespace {

// A port that refuses connections: bound on every address but never
// listening, and held while the test runs, so that no other test's listener
// can take it in the meantime (a port bound once and closed could be).
class RefusingPort {
public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        port_ = sys::port_of(*sys::local_address(fd_.get()));
    }
    uint16_t port() const { return port_; }

private:
    sys::Fd fd_;
    uint16_t port_ = 0;
};

}  // namespace

TEST(PairingConnect, EveryAddressRefusingGivesTheFirewallMessage) {
    RefusingPort held_a, held_b;
    uint16_t a = held_a.port();
    uint16_t b = held_b.port();
    std::string first = "127.0.0.1:" + std::to_string(a);
    std::string second = "127.0.0.1:" + std::to_string(b);
    auto r = vp::tcp_connect_any({first, second, first});
    ASSERT_FALSE(r);
    std::string text = r.error().message();
    EXPECT_TRUE(text.starts_with("The computer refused the connection. Its firewall is probably blocking Virodada on port " +
                                 std::to_string(a) + ":"))
        << text;
    EXPECT_TRUE(text.ends_with(". Tried " + first + ", " + second + ".")) << text;
    // What to do on the other computer, which runs Linux too.
    EXPECT_NE(text.find("allow incoming TCP connections on port " + std::to_string(a) + " in the firewall there."),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("System Settings"), std::string::npos) << text;
}

TEST(PairingConnect, AListeningAddressWinsOverRefusingOnes) {
    auto listener = sys::tcp_listen_any_ipv4(0);
    std::string open = "127.0.0.1:" + std::to_string(sys::port_of(*sys::local_address(listener->get())));
    RefusingPort refusing;
    auto r = vp::tcp_connect_any({"127.0.0.1:" + std::to_string(refusing.port()), open});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->address, open);
}

TEST(PairingConnect, UnusableAddressesFailWithinTheBudget) {
    const std::pair<std::string, std::string> cases[] = {
        {"no-port-here", "Could not find that computer. Enter the address and port shown under Share this screen"},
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
    EXPECT_NE(r.error().message().find(nine[7]), std::string::npos);
    EXPECT_EQ(r.error().message().find(nine[8]), std::string::npos);
}
