// The connector's race and its messages, against real sockets on loopback.
#include <gtest/gtest.h>

#include "base/sys/net.hpp"
#include "libs/virodada-pairing/connect.hpp"

namespace vp = virodada_pairing;
namespace sys = virodada::sys;
using namespace std::chrono_literals;

namespace {

// A port that refuses: bound once, then closed.
uint16_t refusing_port() {
    auto fd = sys::tcp_listen_any_ipv4(0);
    return sys::port_of(*sys::local_address(fd->get()));
}

}  // namespace

TEST(PairingConnect, EveryAddressRefusingGivesTheFirewallMessage) {
    uint16_t a = refusing_port();
    uint16_t b = refusing_port();
    std::string first = "127.0.0.1:" + std::to_string(a);
    std::string second = "127.0.0.1:" + std::to_string(b);
    auto r = vp::tcp_connect_any({first, second, first});
    ASSERT_FALSE(r);
    std::string text = r.error().message();
    EXPECT_TRUE(text.starts_with("The computer refused the connection. Its firewall is probably blocking Virodada on port " +
                                 std::to_string(a) + ":"))
        << text;
    EXPECT_TRUE(text.ends_with(". Tried " + first + ", " + second + ".")) << text;
}

TEST(PairingConnect, AListeningAddressWinsOverRefusingOnes) {
    auto listener = sys::tcp_listen_any_ipv4(0);
    std::string open = "127.0.0.1:" + std::to_string(sys::port_of(*sys::local_address(listener->get())));
    auto r = vp::tcp_connect_any({"127.0.0.1:" + std::to_string(refusing_port()), open});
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
    std::vector<std::string> nine;
    for (int i = 0; i < 9; ++i) nine.push_back("127.0.0." + std::to_string(i + 1) + ":" + std::to_string(refusing_port()));
    auto r = vp::tcp_connect_any(nine);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(nine[7]), std::string::npos);
    EXPECT_EQ(r.error().message().find(nine[8]), std::string::npos);
}
