// Two discoveries on one private Avahi daemon find each other. The daemon
// announces this machine's own addresses, which a discovery never lists as
// another computer's, so the browsing side is told of an interface list
// that does not hold them.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "discovery/discovery.hpp"
#include "testing/avahi_daemon.hpp"
#include "testing/wait.hpp"

namespace {

using namespace virodada::discovery;
using virodada::Result;
using virodada::avahi::Interface;

// Ids of this process's own, in lower and in upper case: the daemon of
// another test run on the machine announces on the same network.
std::string fresh_id(const char* digits) {
    std::random_device random;
    std::string id;
    for (int i = 0; i < 32; ++i) id += digits[random() % 16];
    return id;
}
const std::string kA = fresh_id("0123456789abcdef");
const std::string kB = fresh_id("0123456789ABCDEF");

Result<std::vector<Interface>> elsewhere() { return std::vector<Interface>{}; }

Discovery make() {
    auto responder = virodada::avahi::start();
    EXPECT_TRUE(responder) << responder.error().to_string();
    return Discovery(std::move(*responder), elsewhere);
}

std::optional<Nearby> seen(Discovery& d, std::string_view id) {
    for (auto& n : d.poll()) {
        if (n.id == id) return n;
    }
    return std::nullopt;
}

TEST(AvahiDiscovery, TwoInstancesSeeEachOtherAndTheWithdrawal) {
    vd_test::AvahiDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    Discovery a = make();
    Discovery b = make();
    ASSERT_TRUE(a.advertise(kA, "Ada's desk", 45839));
    ASSERT_TRUE(b.advertise(kB, std::nullopt, 40001));
    ASSERT_TRUE(a.browse());
    ASSERT_TRUE(b.browse());

    std::optional<Nearby> a_seen_by_b, b_seen_by_a;
    ASSERT_TRUE(vd_test::wait_until([&] {
        if (!a_seen_by_b) a_seen_by_b = seen(b, kA);
        if (!b_seen_by_a) b_seen_by_a = seen(a, kB);
        return a_seen_by_b && b_seen_by_a;
    })) << "no advertisement was browsed back";
    EXPECT_EQ(a_seen_by_b->name, "Ada's desk");
    EXPECT_TRUE(a_seen_by_b->address.ends_with(":45839")) << a_seen_by_b->address;
    EXPECT_EQ(b_seen_by_a->name, "") << "advertised without a name";
    EXPECT_TRUE(b_seen_by_a->address.ends_with(":40001")) << b_seen_by_a->address;

    b.unpublish();
    EXPECT_TRUE(vd_test::wait_until([&] { return !seen(a, kB); })) << "the withdrawal was not seen";
    a.stop_browse();
    EXPECT_TRUE(a.poll().empty());
}

TEST(AvahiDiscovery, LocalAddressesOfThisMachineAreNotListed) {
    vd_test::AvahiDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    auto responder = virodada::avahi::start();
    ASSERT_TRUE(responder);
    Discovery own(std::move(*responder));
    Discovery other = make();
    ASSERT_TRUE(other.advertise(kA, "Desk", 45839));
    ASSERT_TRUE(own.browse());
    Discovery witness = make();
    ASSERT_TRUE(witness.browse());
    // Once a discovery that ignores our interfaces sees it, ours has had it too.
    ASSERT_TRUE(vd_test::wait_until([&] { return seen(witness, kA).has_value(); }));
    EXPECT_TRUE(own.poll().empty());
}

TEST(AvahiDiscovery, NoDaemonIsAnError) {
    vd_test::TempDir dir;
    vd_test::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "none").string());
    auto responder = virodada::avahi::start();
    EXPECT_FALSE(responder);
    EXPECT_FALSE(Discovery::create());
}

}  // namespace
