/*
 * Checks how found services become a list of nearby computers, without a daemon or the machine's
 * real interfaces. The first tests give made-up records and interface lists to the functions that
 * sort addresses, check TXT entries and list local addresses. The later ones drive a Discovery
 * over a scripted responder: its log shows which calls were made, and events put into it come out
 * through poll(), which keeps the list up to date between calls.
 */
#include "discovery/discovery.hpp"

#include <gtest/gtest.h>

#include "testing/scripted_responder.hpp"

namespace {

using virodada::Result;
using virodada::avahi::Event;
using virodada::avahi::Interface;
using virodada::avahi::Ipv4;
using virodada::avahi::Record;
using namespace virodada::discovery;

using vd_test::ScriptedResponder;

constexpr const char* kId = "0123456789abcdef0123456789abcdef";

Ipv4 ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }
// Takes a prefix from 0 to 32. Zero is handled apart because shifting a 32-bit value by 32 is
// undefined. For 24 the shift is 8, which gives 255.255.255.0.
Ipv4 mask(int prefix) {
    uint32_t m = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
    return {uint8_t(m >> 24), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m)};
}

Record record(std::string full, std::vector<std::pair<std::string, std::optional<std::string>>> txt,
              std::vector<Ipv4> addresses, uint16_t port = 45839) {
    return Record{.full_name = std::move(full), .host_name = "h.local", .port = port,
                  .addresses = std::move(addresses), .txt = std::move(txt)};
}

const std::vector<LocalInterface> kLan = local_interfaces({{ip(192, 168, 1, 5), mask(24), true},
                                                           {ip(10, 0, 0, 5), mask(8), true},
                                                           {ip(127, 0, 0, 1), mask(8), true}});

TEST(OrderedAddresses, PrefixThenPrivateThenValue) {
    struct Case {
        const char* what;
        std::vector<Ipv4> in;
        std::vector<LocalInterface> local;
        std::vector<std::string> out;
    };
    const std::vector<Case> cases = {
        {"longest local prefix first",
         {ip(203, 0, 113, 7), ip(10, 1, 2, 3), ip(192, 168, 1, 20)},
         kLan,
         {"192.168.1.20:45839", "10.1.2.3:45839", "203.0.113.7:45839"}},
        {"private before public when nothing matches",
         {ip(8, 8, 8, 8), ip(172, 20, 0, 1)},
         {},
         {"172.20.0.1:45839", "8.8.8.8:45839"}},
        {"public ones by value",
         {ip(9, 9, 9, 9), ip(8, 8, 8, 8), ip(8, 8, 8, 8)},
         {},
         {"8.8.8.8:45839", "9.9.9.9:45839"}},
        {"loopback, own, broadcast, multicast and the edges are dropped",
         {ip(127, 0, 0, 2), ip(192, 168, 1, 5), ip(192, 168, 1, 255), ip(10, 255, 255, 255), ip(224, 0, 0, 251),
          ip(0, 0, 0, 0), ip(255, 255, 255, 255)},
         kLan,
         {}},
        {"no broadcast on /31 and /32",
         {ip(10, 0, 0, 1), ip(10, 0, 1, 7)},
         local_interfaces({{ip(10, 0, 0, 0), mask(31), true}, {ip(10, 0, 1, 6), mask(32), true}}),
         {"10.0.0.1:45839", "10.0.1.7:45839"}},
        {"an interface that is not running matches no prefix but its address is still own",
         {ip(192, 168, 7, 9), ip(172, 16, 0, 9), ip(192, 168, 7, 1)},
         local_interfaces({{ip(192, 168, 7, 1), mask(24), false}}),
         {"172.16.0.9:45839", "192.168.7.9:45839"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ordered_addresses(c.in, c.local, 45839), c.out) << c.what;
}

// The id must be exactly 32 hex digits and is kept in the case it came in. A name that is too long
// or has a control character rejects the whole record, while one that is not UTF-8 is dropped and
// the record stays listed. The limit of 128 is in bytes.
TEST(NearbyFrom, TxtRules) {
    const std::string name128(128, 'n');
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::optional<std::string>>> txt;
        bool listed;
        // Defaults for what a listed record should give, so a case spells out an id or name only
        // where it differs.
        std::string id = kId, name = "";
    };
    // The U+0085 text is split into two literals because a hex escape runs on through any hex
    // digits after it, and the b would become part of it.
    const std::vector<Case> cases = {
        {"no name", {{"id", kId}}, true},
        {"with a name", {{"id", kId}, {"name", "Ada's desk"}}, true, kId, "Ada's desk"},
        {"upper-case id kept", {{"id", "0123456789ABCDEF0123456789ABCDEF"}}, true, "0123456789ABCDEF0123456789ABCDEF"},
        {"31 digits", {{"id", std::string(kId).substr(1)}}, false},
        {"33 digits", {{"id", std::string(kId) + "0"}}, false},
        {"not hex", {{"id", "0123456789abcdef0123456789abcdeg"}}, false},
        {"no id", {{"name", "x"}}, false},
        {"id without value", {{"id", std::nullopt}}, false},
        {"128-byte name", {{"id", kId}, {"name", name128}}, true, kId, name128},
        {"129-byte name", {{"id", kId}, {"name", name128 + "n"}}, false},
        {"tab in name", {{"id", kId}, {"name", "a\tb"}}, false},
        {"U+0085 in name", {{"id", kId}, {"name", "a\xc2\x85" "b"}}, false},
        {"name not UTF-8 counts as none", {{"id", kId}, {"name", "\xff"}}, true},
    };
    for (const auto& c : cases) {
        auto n = nearby_from(record("x", c.txt, {ip(192, 168, 1, 20)}), kLan);
        ASSERT_EQ(n.has_value(), c.listed) << c.what;
        // A rejected record has no fields to compare, and reading them from the empty optional
        // would be undefined.
        if (!n) continue;
        EXPECT_EQ(n->id, c.id) << c.what;
        EXPECT_EQ(n->name, c.name) << c.what;
        EXPECT_EQ(n->address, "192.168.1.20:45839") << c.what;
    }
    // The same record with a usable port is listed above, so the port alone decides here.
    EXPECT_FALSE(nearby_from(record("x", {{"id", kId}}, {ip(192, 168, 1, 20)}, 0), kLan)) << "port 0";
    EXPECT_FALSE(nearby_from(record("x", {{"id", kId}}, {ip(127, 0, 0, 1), ip(192, 168, 1, 5)}), kLan))
        << "only loopback and own addresses";
}

TEST(LocalAddresses, RunningNonLoopbackSortedAsText) {
    // Turns a fixed list into the kind of function local_addresses asks for interfaces. The inner
    // lambda copies v, because it outlives the call that made it.
    auto listed = [](std::vector<Interface> v) { return [v] { return Result<std::vector<Interface>>(v); }; };
    EXPECT_EQ(local_addresses(45839, listed({{ip(10, 0, 0, 9), mask(8), true},
                                             {ip(10, 0, 0, 10), mask(8), true},
                                             {ip(10, 0, 0, 10), mask(8), true},
                                             {ip(127, 0, 0, 1), mask(8), true},
                                             {ip(192, 168, 3, 3), mask(24), false}})),
              (std::vector<std::string>{"10.0.0.10:45839", "10.0.0.9:45839"}));
    EXPECT_TRUE(local_addresses(1, listed({{ip(127, 0, 0, 1), mask(8), true}})).empty());
    // When the interfaces cannot be read the caller gets an empty list, not an error.
    EXPECT_TRUE(local_addresses(1, [] { return Result<std::vector<Interface>>(virodada::fail("no")); }).empty());
}

struct Scripted {
    std::shared_ptr<ScriptedResponder::Log> log = std::make_shared<ScriptedResponder::Log>();
    Discovery discovery{std::make_unique<ScriptedResponder>(log), [] {
                            return Result<std::vector<Interface>>(std::vector<Interface>{
                                {ip(192, 168, 1, 5), mask(24), true}});
                        }};
    void resolved(Record r) { log->events->send(Event{.kind = Event::Kind::Resolved, .record = std::move(r)}); }
    // A removal carries the full name and no record, so it can be matched to an earlier resolution
    // by that name alone.
    void removed(std::string full) { log->events->send(Event{.kind = Event::Kind::Removed, .full_name = std::move(full)}); }
};

TEST(Discovery, AdvertiseReplacesAndWithdraws) {
    Scripted s;
    ASSERT_TRUE(s.discovery.advertise(kId, "Desk", 45839));
    ASSERT_TRUE(s.discovery.advertise(kId, std::nullopt, 4000));
    ASSERT_EQ(s.log->registered.size(), 2u);
    const auto& first = s.log->registered[0];
    EXPECT_EQ(first.type, "_virodada._tcp.local.");
    EXPECT_EQ(first.instance, kId);
    EXPECT_EQ(first.port, 45839);
    EXPECT_EQ(first.txt, (std::vector<std::pair<std::string, std::string>>{{"id", kId}, {"name", "Desk"}}));
    // Without a name the entry is left out altogether, not sent empty.
    EXPECT_EQ(s.log->registered[1].txt, (std::vector<std::pair<std::string, std::string>>{{"id", kId}}));
    const std::string full = std::string(kId) + "._virodada._tcp.local.";
    EXPECT_EQ(s.log->unregistered, std::vector<std::string>{full}) << "the second advertisement replaced the first";
    EXPECT_EQ(s.discovery.published(), full);
    s.discovery.unpublish();
    s.discovery.unpublish();
    // One withdrawal came from the replacement and one from the first unpublish(); the second
    // found nothing published and made no call.
    EXPECT_EQ(s.log->unregistered.size(), 2u);
    EXPECT_FALSE(s.discovery.published());
}

TEST(Discovery, PollFollowsResolvedAndRemovedEvents) {
    Scripted s;
    EXPECT_TRUE(s.discovery.poll().empty()) << "not browsing";
    ASSERT_TRUE(s.discovery.browse());
    ASSERT_TRUE(s.discovery.browse());
    EXPECT_EQ(s.log->browses, 1) << "a second browse keeps the first";

    const std::string other = "fedcba9876543210fedcba9876543210";
    // The removal of a name that was never resolved must pass without effect on the records that
    // follow.
    s.removed("never-seen");
    // Sent before "a", so the order checked below cannot come from the order of arrival.
    s.resolved(record("b", {{"id", other}, {"name", "B"}}, {ip(192, 168, 1, 30)}));
    s.resolved(record("a", {{"id", kId}, {"name", "A"}}, {ip(192, 168, 1, 20)}));
    auto found = s.discovery.poll();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "A") << "ordered by full name";
    EXPECT_EQ(found[1].name, "B");

    // The same full name with a new address: this must update the entry, not add a second one.
    s.resolved(record("a", {{"id", kId}, {"name", "A"}}, {ip(192, 168, 1, 21)}));
    s.removed("b");
    found = s.discovery.poll();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].address, "192.168.1.21:45839") << "a later resolution replaces the earlier";
    // No event arrived in between, so poll() has to answer from what it kept and not just from new
    // events.
    EXPECT_EQ(s.discovery.poll(), found) << "kept until removed";

    s.discovery.stop_browse();
    EXPECT_EQ(s.log->stops, 1);
    // Stopping also forgets what was found, although no removal was sent for "a".
    EXPECT_TRUE(s.discovery.poll().empty());
    // With nothing left to stop, the responder must not be called again.
    s.discovery.stop_browse();
    EXPECT_EQ(s.log->stops, 1);
}

}  // namespace
