// The pairing panel's logic over a real store in a private folder, a fake
// listener on a fake clock, a fake connector and a scripted responder.
#include "app/pairing/panel.hpp"

#include <gtest/gtest.h>

#include "testing/scripted_responder.hpp"
#include "testing/temp_dir.hpp"
#include "testing/ui_frame.hpp"
#include "ui/trace.hpp"
#include "testing/wait.hpp"

namespace {

namespace vp = virodada_pairing;
using namespace std::chrono_literals;
using virodada::Result;
using virodada::app::pairing::Hooks;
using virodada::app::pairing::Listener;
using virodada::app::pairing::PairingPanel;
using virodada::app::pairing::PairResult;
using Clock = std::chrono::steady_clock;

constexpr auto kCodeLife = 10min;

// The listener's side as a test drives it: codes that expire on a fake
// clock, pairing results the test posts.
struct ListenerState {
    // Advanced by the tests alone, so expiry can be hit to the second without waiting.
    Clock::time_point now{};
    std::optional<std::string> code;
    Clock::time_point expires{};
    bool in_progress = false;
    std::vector<vp::PairingOutcome> results;
    // `codes` also numbers the next code; the others count calls so a test can tell which route
    // the panel took.
    int codes = 0, closes = 0, stops = 0, removes = 0;
    // Set by FakeListener's constructor and cleared by its destructor, so it tells whether the
    // panel holds a listener at the moment.
    bool running = false;
    bool refuse_start = false;
};

// Shares its state with the fixture, so a test can still read it after the panel has destroyed the
// listener.
class FakeListener final : public Listener {
public:
    explicit FakeListener(std::shared_ptr<ListenerState> s) : s_(std::move(s)) { s_->running = true; }
    ~FakeListener() override { s_->running = false; }
    // Hands out a different code each time: the first is 100001, the next 100002. While a pairing
    // runs it gives none and leaves the current code and its expiry alone.
    std::optional<std::string> share() override {
        if (s_->in_progress) return std::nullopt;
        s_->code = fmt::format("{:06}", 100000 + ++s_->codes);
        s_->expires = s_->now + kCodeLife;
        return s_->code;
    }
    void close_pairing() override {
        ++s_->closes;
        s_->code.reset();
    }
    // Gives nothing both without a code and from the exact moment of expiry on. With 10 minutes of
    // life, 1 second is left after 9:59.
    std::optional<Clock::duration> remaining() const override {
        if (!s_->code || s_->now >= s_->expires) return std::nullopt;
        return s_->expires - s_->now;
    }
    bool pairing_in_progress() const override { return s_->in_progress; }
    // Results come out oldest first and once each, so a single posted failure cannot be counted
    // twice.
    std::optional<vp::PairingOutcome> take_pairing_result() override {
        if (s_->results.empty()) return std::nullopt;
        auto r = s_->results.front();
        s_->results.erase(s_->results.begin());
        return r;
    }
    // Reports success without touching the store: a test learns that the panel asked the listener,
    // not that the peer is gone.
    Result<void> remove(const vp::Key&) override {
        ++s_->removes;
        return {};
    }
    void stop_streams() override { ++s_->stops; }
    uint16_t port() const override { return 45839; }

private:
    std::shared_ptr<ListenerState> s_;
};

struct PairCall {
    std::vector<std::string> addresses;
    std::string code;
};

// The hooks capture `this`, so a fixture has to outlive the panel built from it. The tests declare
// it first.
struct Fixture {
    vd_test::TempDir dir;
    std::shared_ptr<ListenerState> listener = std::make_shared<ListenerState>();
    std::shared_ptr<vd_test::ScriptedResponder::Log> mdns = std::make_shared<vd_test::ScriptedResponder::Log>();
    // Held by the pair hook while it records the call and reads the answer. Tests set the answer
    // before an attempt and read the calls after it has ended.
    std::mutex mu;
    std::vector<PairCall> calls;
    // An attempt made before a test sets an answer ends in this error.
    PairResult answer = std::unexpected(std::string("no answer set"));

    Hooks hooks() {
        Hooks h;
        // Opens the same file name that prepare() writes, which is how a panel finds the prepared
        // peers.
        h.open_store = [this] { return vp::Store::open(dir / "paired-computers.json"); };
        h.listen = [this](std::shared_ptr<vp::SharedStore>, std::string) -> Result<std::unique_ptr<Listener>> {
            // Read at the moment the panel starts listening, so a test has to set the flag before
            // then.
            if (listener->refuse_start) return virodada::fail("address in use");
            return std::unique_ptr<Listener>(std::make_unique<FakeListener>(listener));
        };
        h.pair = [this](const std::vector<std::string>& a, const std::string& c, const vp::Introduction&) {
            std::lock_guard lock(mu);
            calls.push_back({a, c});
            return answer;
        };
        h.discovery = [this]() -> Result<virodada::discovery::Discovery> {
            return virodada::discovery::Discovery(std::make_unique<vd_test::ScriptedResponder>(mdns), [] {
                return Result<std::vector<virodada::avahi::Interface>>(std::vector<virodada::avahi::Interface>{});
            });
        };
        h.computer_name = [] { return std::string("Desk"); };
        h.local_addresses = [](uint16_t port) { return std::vector<std::string>{fmt::format("10.0.0.2:{}", port)}; };
        return h;
    }

    // A store prepared before the panel starts.
    void prepare(bool sharing, std::vector<vp::Peer> peers) {
        // This store closes when the function returns. Call it before building the panel, which is
        // given its own store on the same file.
        auto s = vp::Store::open(dir / "paired-computers.json");
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->set_sharing(sharing));
        for (auto& p : peers) ASSERT_TRUE(s->add(p));
    }

    // The name the last registration carried, or none without one.
    std::optional<std::string> advertised_name() const {
        if (mdns->registered.empty()) return std::nullopt;
        for (const auto& [k, v] : mdns->registered.back().txt) {
            if (k == "name") return v;
        }
        // An advertisement without a name gives an empty string, to be told apart from no
        // advertisement at all.
        return std::string();
    }
};

// Equal arguments give equal peers, so a test can build one again to compare with a stored peer or
// to get its identity.
vp::Peer peer(uint8_t key, std::string name, bool may_record, bool can_record) {
    vp::Peer p;
    p.key.fill(key);
    p.name = std::move(name);
    p.address = "10.0.0.9:45839";
    // The remainder keeps the repeated letter between a and f: key 7 gives 7 % 6 = 1, so 32 times
    // 'b'.
    p.discovery_id = std::string(32, 'a' + key % 6);
    p.may_record = may_record;
    p.can_record = can_record;
    return p;
}

// Each block has a fresh fixture. The listener runs while sharing is on or a peer may record this
// computer; the name is advertised while sharing is on.
TEST(PairingPanel, ListenerAndAdvertisementFollowSharingAndPeers) {
    {
        Fixture f;
        f.prepare(true, {});
        auto panel = PairingPanel::initialized(f.hooks());
        EXPECT_TRUE(f.listener->running) << "sharing left on starts the listener at once";
        EXPECT_EQ(f.advertised_name(), "Desk");
        EXPECT_EQ(f.mdns->registered.back().port, 45839);
    }
    {
        Fixture f;
        f.prepare(false, {peer(1, "Mac", true, false)});
        auto panel = PairingPanel::initialized(f.hooks());
        EXPECT_TRUE(f.listener->running) << "a paired computer may record this one";
        EXPECT_EQ(f.advertised_name(), "") << "findable by identity, hidden from add lists";
        panel.tick();
        // Counts registrations after a second look at unchanged state; a panel that registered on
        // each tick would show two.
        EXPECT_EQ(f.mdns->registered.size(), 1u) << "the same advertisement is not made again";
    }
    {
        Fixture f;
        // The permission runs the other way here: this computer can record the Mac, which needs no
        // listener and makes the Mac one of the panel's machines.
        f.prepare(false, {peer(1, "Mac", false, true)});
        auto panel = PairingPanel::initialized(f.hooks());
        EXPECT_FALSE(f.listener->running);
        EXPECT_TRUE(f.mdns->registered.empty());
        EXPECT_EQ(panel.machines(), (std::vector<virodada::config::Machine>{
                                        {.name = "Mac", .ssh = "", .remote_bin = std::nullopt,
                                         .paired = peer(1, "Mac", false, true).identity()}}));

        panel.share();
        EXPECT_TRUE(f.listener->running);
        EXPECT_TRUE(panel.sharing());
        ASSERT_TRUE(panel.code);
        EXPECT_EQ(f.advertised_name(), "Desk");
        // The host withdraws the code and sharing is switched off: the
        // listener stops and the advertisement goes.
        panel.close_pairing();
        {
            // The lock is released before tick(), which has to see the changed setting.
            std::lock_guard lock(panel.store->mu);
            ASSERT_TRUE(panel.store->store.set_sharing(false));
        }
        panel.tick();
        EXPECT_FALSE(f.listener->running);
        EXPECT_EQ(f.mdns->unregistered.size(), 1u);
    }
    {
        Fixture f;
        // Set before the panel is built, because sharing was left on and the listener is started
        // at once.
        f.listener->refuse_start = true;
        f.prepare(true, {});
        auto panel = PairingPanel::initialized(f.hooks());
        EXPECT_EQ(panel.message, "Could not listen for paired computers: address in use");
    }
}

TEST(PairingPanel, FailedIncomingAttemptsRenewTheCodeTwiceThenClose) {
    Fixture f;
    auto panel = PairingPanel::initialized(f.hooks());
    panel.share();
    ASSERT_TRUE(panel.code);
    for (int round = 0; round < 2; ++round) {
        // Copied, because tick() replaces the code it is compared with.
        const std::string before = *panel.code;
        f.listener->results.push_back({false, "That code did not match."});
        panel.tick();
        ASSERT_TRUE(panel.code) << round;
        EXPECT_NE(*panel.code, before) << "a new code";
        EXPECT_EQ(panel.message, "Pairing did not finish. Use the new code shown here.");
    }
    // The third failure in a row: two renewals have been used, so this one closes the code.
    f.listener->results.push_back({false, "That code did not match."});
    panel.tick();
    EXPECT_FALSE(panel.code);
    EXPECT_EQ(panel.message, "Several attempts failed. Choose Pair another computer when you are ready for a new code.");

    panel.share();
    ASSERT_TRUE(panel.code) << "sharing again opens a code and resets the count";
    // If share() had kept the old count, this failure would close the code instead of renewing it.
    f.listener->results.push_back({false, "x"});
    panel.tick();
    EXPECT_TRUE(panel.code);

    // The second field is the other computer's name when pairing succeeded and an error text when
    // it failed.
    f.listener->results.push_back({true, "Mac"});
    panel.tick();
    EXPECT_FALSE(panel.code);
    EXPECT_EQ(panel.message, "Mac is paired. It can find this computer whenever Virodada is open here.");
}

TEST(PairingPanel, AnExpiredCodeIsRenewedOnlyOnceNoPairingRuns) {
    Fixture f;
    auto panel = PairingPanel::initialized(f.hooks());
    panel.share();
    const std::string first = *panel.code;
    // One second of the ten minutes is left, so the code must stay.
    f.listener->now += kCodeLife - 1s;
    panel.tick();
    EXPECT_EQ(*panel.code, first);

    // Now one second past the expiry, but the running pairing comes first: replacing the code
    // could spoil an attempt that is using it.
    f.listener->now += 2s;
    f.listener->in_progress = true;
    panel.tick();
    EXPECT_EQ(*panel.code, first) << "no new code while a pairing runs";
    EXPECT_EQ(panel.message, "Pairing…");

    // The clock has not moved since. The end of the pairing alone lets the overdue renewal happen.
    f.listener->in_progress = false;
    panel.tick();
    EXPECT_NE(*panel.code, first);
    EXPECT_EQ(panel.message, "That code expired. Use the new code shown here.");
}

TEST(PairingPanel, OutgoingPairing) {
    Fixture f;
    auto panel = PairingPanel::initialized(f.hooks());
    // The answer is picked up by tick(), which also clears `pending`, so the wait has to keep
    // ticking.
    auto finish = [&] {
        EXPECT_TRUE(vd_test::wait_until([&] {
            panel.tick();
            return !panel.pending;
        })) << "the attempt did not end";
    };

    // A code that is not six digits starts nothing.
    for (const char* typed : {"12345", "12345a"}) {
        panel.address_text = "10.0.0.7:45839";
        panel.code_text = typed;
        panel.begin_pair();
        EXPECT_FALSE(panel.pending) << typed;
        EXPECT_EQ(panel.message, "Enter the six-digit code shown on the other computer.");
    }

    // A chosen nearby computer is tried at all its addresses.
    panel.selected = virodada::discovery::Nearby{.id = std::string(32, 'c'), .name = "Mac", .address = "10.0.0.7:45839",
                                                 .addresses = {"10.0.0.7:45839", "172.16.0.7:45839"}};
    // The tab in the middle must be dropped: the call below receives "123456".
    panel.code_text = "123\t456";
    f.answer = std::unexpected(std::string("Could not connect: Nothing listens on port 45839 there: sharing is off …"));
    panel.begin_pair();
    ASSERT_TRUE(panel.pending);
    finish();
    ASSERT_EQ(f.calls.size(), 1u);
    EXPECT_EQ(f.calls[0].addresses, (std::vector<std::string>{"10.0.0.7:45839", "172.16.0.7:45839"}));
    EXPECT_EQ(f.calls[0].code, "123456");
    // For a computer seen nearby, the refused connection is reworded with its name and advice
    // about its firewall, in place of the raw error.
    EXPECT_TRUE(panel.message.starts_with("Mac was seen on this network but refused the connection.")) << panel.message;
    EXPECT_NE(panel.message.find("On Mac, allow incoming TCP connections on port 45839 in its firewall and keep "
                                 "Virodada open"),
              std::string::npos)
        << panel.message;
    EXPECT_EQ(panel.message.find("System Settings"), std::string::npos) << panel.message;

    // Edited by hand: only the typed address, and the error as it came.
    panel.address_text = " 10.0.0.8:45839 ";
    panel.begin_pair();
    finish();
    ASSERT_EQ(f.calls.size(), 2u);
    EXPECT_EQ(f.calls[1].addresses, std::vector<std::string>{"10.0.0.8:45839"});
    EXPECT_EQ(panel.message, "Could not connect: Nothing listens on port 45839 there: sharing is off …");

    // Success: the peer is stored and the add section closes.
    panel.adding = true;
    // On success the answer is the peer itself, which the panel adds to its store.
    f.answer = peer(7, "Studio", false, true);
    panel.begin_pair();
    finish();
    EXPECT_EQ(panel.message, "Studio is paired. You can now choose its screen when recording.");
    EXPECT_FALSE(panel.adding);
    EXPECT_TRUE(panel.code_text.empty());
    ASSERT_EQ(panel.peers().size(), 1u);
    EXPECT_EQ(panel.peers()[0].name, "Studio");
}

// A default-built panel has no hooks. Even begin_pair() with an empty code leaves no message here,
// unlike on an initialized panel.
TEST(PairingPanel, AnInertPanelDoesNothing) {
    PairingPanel panel;
    panel.tick();
    panel.share();
    panel.begin_pair();
    EXPECT_FALSE(panel.listening());
    EXPECT_TRUE(panel.message.empty());
    EXPECT_TRUE(panel.peers().empty());
}

using virodada::ui::trace::Entry;
using virodada::ui::trace::Kind;

struct Drawn {
    vd_test::HeadlessUi ui;
    // Uses ui's context, so ui has to be declared before it.
    virodada::ui::trace::Recording trace{ui.context()};
    bool asked = false;
    void frame(PairingPanel& panel, bool allowed = true) {
        ui.frame([&] { asked = panel.ui(allowed); });
    }
    bool has(std::string_view label) const { return trace.find(label) != nullptr; }
    // A missing label fails the test but still returns an empty entry, so the caller can go on
    // without a null pointer. The entry is static because a reference to it is returned.
    const Entry& at(std::string_view label) const {
        const Entry* e = trace.find(label);
        EXPECT_TRUE(e) << label;
        static const Entry none;
        return e ? *e : none;
    }
    // Clicks where the last frame drew the label, so draw a frame after changing the panel. Screen
    // capture counts as allowed here.
    void click(PairingPanel& panel, std::string_view label) {
        const ImVec2 where = at(label).centre();
        ui.click(where, [&] { asked = panel.ui(true); });
    }
};

TEST(PairingPanelDrawing, PeersAndTheSharingStates) {
    Fixture f;
    Drawn d;
    {
        // This first panel works on an empty store and is gone before prepare() adds peers to the
        // same file for the second.
        auto panel = PairingPanel::initialized(f.hooks());
        d.frame(panel);
        EXPECT_TRUE(d.has("No computers paired yet."));
        EXPECT_TRUE(d.has("Other computers running Virodada can record this screen after you pair them once."));
        EXPECT_TRUE(d.at("Share this screen").enabled);
        EXPECT_TRUE(d.has("Add a computer"));
        EXPECT_FALSE(d.has("Stop sharing")) << "no listener";

        // Without screen capture the request goes to the host.
        d.frame(panel, false);
        // Joined with "or" so that a later draw within the same click cannot erase a request
        // already returned.
        d.ui.click(d.at("Share this screen").centre(), [&] { d.asked = d.asked || panel.ui(false); });
        EXPECT_TRUE(d.asked);
        EXPECT_TRUE(panel.share_requested);
        d.frame(panel, false);
        EXPECT_FALSE(d.at("Choose the screens to share…").enabled);
    }
    f.prepare(false, {peer(1, "Mac", true, false), peer(2, "Studio", false, false)});
    auto panel = PairingPanel::initialized(f.hooks());
    panel.statuses[peer(2, "Studio", false, false).identity()] = "Checking connection…";
    d.frame(panel);
    EXPECT_FALSE(d.has("No computers paired yet."));
    EXPECT_TRUE(d.has("Mac · may record this screen"));
    EXPECT_TRUE(d.has("Studio · paired"));
    int checks = 0;
    // Counted by hand because has() would be just as true with two such buttons.
    for (const auto& e : d.trace.entries()) checks += e.label == "Check connection";
    EXPECT_EQ(checks, 1) << "only the computer this one can record";
    EXPECT_TRUE(d.has("Checking connection…"));
    EXPECT_TRUE(d.has("Stop sharing")) << "the listener runs for Mac";

    d.click(panel, "Check connection");
    EXPECT_EQ(panel.check_request, peer(2, "Studio", false, false).identity());

    panel.share();
    f.listener->now += 65s;
    // Sets the expiry directly, 65 seconds ahead of the moved clock, which has to read as 1:05.
    f.listener->expires = f.listener->now + 65s;
    d.frame(panel);
    EXPECT_TRUE(d.has("This computer: Desk"));
    // The six digits are shown in two groups of three: 100001 reads "100 001".
    EXPECT_TRUE(d.has(fmt::format("Code: {} {}", panel.code->substr(0, 3), panel.code->substr(3))));
    EXPECT_TRUE(d.has("Expires in 1:05"));
    // The settings page's "Done" closes the window; the code's own button
    // is not a second one.
    EXPECT_FALSE(d.has("Done"));
    d.click(panel, "Close code");
    EXPECT_FALSE(panel.code);

    // Removing while the listener runs goes through the listener.
    d.frame(panel);
    d.click(panel, "Remove");
    EXPECT_EQ(f.listener->removes, 1);
}

TEST(PairingPanelDrawing, TheAddSection) {
    Fixture f;
    Drawn d;
    auto panel = PairingPanel::initialized(f.hooks());
    d.frame(panel);
    d.click(panel, "Add a computer");
    ASSERT_TRUE(panel.adding);
    EXPECT_EQ(f.mdns->browses, 1);
    d.frame(panel);
    EXPECT_TRUE(d.has("Choose a computer"));
    EXPECT_TRUE(d.has("On the other computer, open Advanced settings > Machines > Share this screen."));
    EXPECT_FALSE(d.has("Enter the code from that computer")) << "no address yet";
    EXPECT_FALSE(d.at("Pair").enabled);
    EXPECT_TRUE(d.at("Cancel").enabled);

    // Announces a computer as the responder would. The id names the computer, so sending the same
    // id again updates it; an empty name leaves the name entry out.
    auto resolved = [&](std::string id, std::string name, uint8_t last) {
        std::vector<std::pair<std::string, std::optional<std::string>>> txt{{"id", id}};
        if (!name.empty()) txt.emplace_back("name", name);
        f.mdns->events->send({.kind = virodada::avahi::Event::Kind::Resolved,
                              .record = {.full_name = id, .host_name = "h", .port = 45839,
                                         .addresses = {{192, 168, 1, last}}, .txt = txt}});
    };
    const std::string mac(32, 'c');
    // A computer that is not sharing advertises itself this way, without a name.
    resolved(std::string(32, 'b'), "", 9);
    d.frame(panel);
    EXPECT_TRUE(d.has("On the other computer, open Advanced settings > Machines > Share this screen."))
        << "a nameless computer is not listed";
    resolved(mac, "Mac", 20);
    d.frame(panel);
    d.click(panel, "Mac");
    EXPECT_EQ(panel.address_text, "192.168.1.20:45839");
    d.frame(panel);
    EXPECT_TRUE(d.at("Mac").selected);
    EXPECT_TRUE(d.has("Enter the code from that computer"));
    // Enabled although no code has been entered: the button waits for an address, and begin_pair()
    // checks the code.
    EXPECT_TRUE(d.at("Pair").enabled);

    // The field follows the computer's new best address.
    resolved(mac, "Mac", 21);
    // The test has not edited the field since the click, so it may still follow the chosen
    // computer.
    d.frame(panel);
    EXPECT_EQ(panel.address_text, "192.168.1.21:45839");

    // While the attempt runs Pair reads Pairing… and both are disabled.
    auto [tx, rx] = virodada::Channel<PairResult>::make();
    // Puts the panel into a running attempt without starting one. Nothing is sent on `tx`, so the
    // attempt stays open until the reset below.
    panel.pending = std::move(rx);
    d.frame(panel);
    EXPECT_FALSE(d.at("Pairing…").enabled);
    EXPECT_FALSE(d.at("Cancel").enabled);
    panel.pending.reset();

    d.frame(panel);
    d.click(panel, "Cancel");
    EXPECT_FALSE(panel.adding);
    EXPECT_TRUE(panel.address_text.empty());
    EXPECT_FALSE(panel.selected);
    // Gives the panel a tick to act on the closed section before the stops are counted.
    panel.tick();
    EXPECT_EQ(f.mdns->stops, 1) << "browsing stops once the section is closed";
}

// Without nearby discovery the words name the address field, and the field
// is in view: the section it sits in is open.
TEST(PairingPanelDrawing, WithoutNearbyDiscoveryTheAddressFieldIsInView) {
    Fixture f;
    Drawn d;
    auto hooks = f.hooks();
    // Replaced before the panel is built from the hooks. The error's text reappears in the message
    // checked below.
    hooks.discovery = []() -> Result<virodada::discovery::Discovery> { return virodada::fail("no mDNS responder"); };
    auto panel = PairingPanel::initialized(hooks);
    d.frame(panel);
    d.click(panel, "Add a computer");
    d.frame(panel);
    EXPECT_TRUE(d.has("Nearby discovery is unavailable: no mDNS responder. Enter the other computer's address and "
                      "code above."));
    EXPECT_TRUE(d.has("Or enter the address shown under Share this screen:")) << "the field is not in view";
    // Searches inside each label, so the words are caught within a longer sentence too.
    for (const auto& e : d.trace.entries()) EXPECT_EQ(e.label.find("Connect by address"), std::string::npos) << e.label;
}

}  // namespace
