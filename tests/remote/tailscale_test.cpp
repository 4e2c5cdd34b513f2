// Tailscale suggestions from a fake `tailscale` first on PATH, and the
// parsing of status documents.
#include <gtest/gtest.h>

#include <cstdlib>

#include "remote/tailscale.hpp"
#include "testing/desktop.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace virodada::machines::tailscale;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each peer tests one rule: b and g are phones by their OS, c is offline, f has no name, d has a
// blank DNSName and falls back to its HostName, and e is a again, differing only in case and the
// final dot.
const char* kStatus = R"({"Self":{"HostName":"me"},"Peer":{
  "a":{"HostName":"zed","DNSName":"Zed.tail1.ts.net.","OS":"linux","Online":true},
  "b":{"HostName":"phone","DNSName":"phone.tail1.ts.net.","OS":"iOS","Online":true},
  "c":{"HostName":"off","DNSName":"off.tail1.ts.net.","OS":"macOS","Online":false},
  "d":{"HostName":"alpha","DNSName":"  ","OS":"windows","Online":true},
  "e":{"HostName":"again","DNSName":"zed.TAIL1.ts.net","OS":"linux","Online":true},
  "f":{"HostName":"","DNSName":"","Online":true},
  "g":{"HostName":"Beta","OS":"Android","Online":true}}})";

TEST(Tailscale, OnlineNonPhonePeersSortedAndUnique) {
    // The login is trimmed. The label Zed comes from the DNSName, as the HostName is zed, and it
    // stands before alpha because capitals come first in byte order.
    auto s = parse_tailscale_peer_suggestions(kStatus, "  me ");
    EXPECT_EQ(s, (std::vector<MachineSuggestion>{{"Zed", "me@Zed.tail1.ts.net"}, {"alpha", "me@alpha"}}));
    EXPECT_TRUE(parse_tailscale_peer_suggestions(kStatus, " ").empty());
    EXPECT_TRUE(parse_tailscale_peer_suggestions("not json", "me").empty());
    // A repeated key makes the whole document invalid, so not even this online peer is suggested.
    EXPECT_TRUE(parse_tailscale_peer_suggestions(R"({"Peer":{"a":{"HostName":"x","HostName":"y","Online":true}}})", "me")
                    .empty());
    EXPECT_TRUE(parse_tailscale_peer_suggestions("{}", "me").empty());
}

TEST(Tailscale, FakeToolOnPath) {
    vd_test::TempDir dir;
    vd_test::write_file(dir.path() / "status.json", kStatus);
    vd_test::write_file(dir.path() / "tailscale",
                        "#!/bin/sh\n[ \"$1 $2\" = \"status --json\" ] || exit 2\ncat '" +
                            (dir.path() / "status.json").string() + "'\n");
    fs::permissions(dir.path() / "tailscale", fs::perms::owner_all);
    // The fake's folder goes in front and the old PATH stays behind it, since the script still
    // needs cat.
    vd_test::ScopedEnv path("PATH", dir.path().string() + ":" + std::getenv("PATH"));
    auto rx = spawn_tailscale_suggestions("me");
    ASSERT_TRUE(rx);
    // The answer arrives over a channel; the time limit keeps a lost one from hanging the test.
    auto got = rx->recv_for(10s);
    ASSERT_EQ(got.status, virodada::RecvStatus::Got);
    EXPECT_EQ(got.value->size(), 2u);

    // A tool that hangs is given up after 3 s.
    vd_test::write_file(dir.path() / "tailscale", "#!/bin/sh\nexec sleep 30\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(tailscale_status_json({"status", "--json"}));
    // 10 s leaves a slow machine room above the 3 s limit, yet is well below the 30 s sleep, so
    // waiting for the tool to end would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Tailscale, DefaultLogin) {
    {
        vd_test::ScopedEnv user("USER", "  ann ");
        EXPECT_EQ(default_login(), "ann");
    }
    // With USER unset, the login falls back to the fixed word "user".
    vd_test::ScopedEnv user("USER", std::nullopt);
    EXPECT_EQ(default_login(), "user");
}

}  // namespace
