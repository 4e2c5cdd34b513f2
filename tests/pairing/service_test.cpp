// Two computers on loopback: a real listener with its own store on one side,
// the host's pairing and connecting on the other.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "paired/paired.hpp"
#include "pairing/listener_fixture.hpp"
#include "testing/proc.hpp"
#include "testing/wait.hpp"

namespace vp = virodada_pairing;
namespace sys = virodada::sys;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace listener_fixture;

namespace {

// A handler that holds each paired connection until released.
struct Holder {
    std::atomic<int> serving{0};
    std::atomic<bool> release{false};
};
vp::Handler hold(std::shared_ptr<Holder> h) {
    return [h](vp::protocol::Connection, vp::Peer, vp::StopFlag stop) -> virodada::Result<void> {
        ++h->serving;
        while (!stop->load() && !h->release.load()) std::this_thread::sleep_for(5ms);
        --h->serving;
        return {};
    };
}

// Clients from other loopback addresses that connect, never send a byte and
// connect again as soon as the listener cuts them off.
class SilentCrowd {
public:
    SilentCrowd(uint16_t port, int addresses, int per_address) {
        for (int a = 0; a < addresses; ++a) {
            for (int k = 0; k < per_address; ++k) {
                threads_.emplace_back([this, port, source = "127.0.0." + std::to_string(2 + a)] {
                    while (!stop_.load()) {
                        sys::Fd fd = connect_from(source.c_str(), port);
                        ++connects_;
                        (void)sys::set_io_timeouts(fd.get(), 100ms);
                        uint8_t b;
                        while (!stop_.load()) {
                            auto n = sys::recv_some(fd.get(), {&b, 1});
                            if (n ? *n == 0 : !n.error().would_block()) break;
                        }
                        std::this_thread::sleep_for(20ms);
                    }
                });
            }
        }
    }
    ~SilentCrowd() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    int connects() const { return connects_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> connects_{0};
    std::vector<std::thread> threads_;
};

std::optional<vp::PairingOutcome> wait_outcome(vp::Service& s) {
    std::optional<vp::PairingOutcome> got;
    vd_test::wait_until([&] { return (got = s.take_pairing_result()).has_value(); }, 10s);
    return got;
}

// Whether the listener stopped counting an exchange as running. It does so
// only after it has stored the exchange's outcome, which is after the host
// read its last answer; no new code is shared until then.
bool exchange_ended(vp::Service& s) {
    return vd_test::wait_until([&] { return !s.pairing_in_progress(); }, 10s);
}

// A new code, once the exchange before it has ended.
std::optional<std::string> share_after_exchange(vp::Service& s) {
    EXPECT_TRUE(exchange_ended(s)) << "the exchange still counted as running after 10 s";
    return s.share();
}

}  // namespace

TEST(PairingService, PairsThenOpensAnEncryptedConnectionBothWays) {
    OpenCode t;
    auto& [remote, host, svc, code] = t;
    EXPECT_TRUE(svc->remaining());

    auto peer = virodada::paired::pair_at_addresses({where(*svc)}, code, host.intro());
    ASSERT_TRUE(peer) << peer.error();
    EXPECT_EQ(peer->name, "remote-box");
    EXPECT_EQ(peer->address, where(*svc));
    EXPECT_TRUE(peer->can_record);
    EXPECT_FALSE(peer->may_record);
    EXPECT_EQ(peer->key, remote.store().data().public_key);

    auto outcome = wait_outcome(*svc);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->success);
    EXPECT_EQ(outcome->text, "host-box");
    EXPECT_FALSE(svc->remaining()) << "a code serves one pairing";
    {
        std::lock_guard lock(remote.shared->mu);
        EXPECT_TRUE(remote.store().allowed(host.store().data().public_key));
    }
    ASSERT_TRUE(host.store().add(*peer));

    auto conn = vp::service::connect(host.store().data(), *peer);
    ASSERT_TRUE(conn) << conn.error().message();
    std::vector<uint8_t> largest(vp::kMaxTransportPayload, 9);
    ASSERT_TRUE(conn->sender.send(4, {}));
    ASSERT_TRUE(conn->sender.send(7, largest));
    auto too_large = conn->sender.send(7, std::vector<uint8_t>(vp::kMaxTransportPayload + 1));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().message(), "packet too large");
    auto empty = conn->receiver.receive();
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(empty->kind, 5);
    EXPECT_TRUE(empty->payload.empty());
    auto big = conn->receiver.receive();
    ASSERT_TRUE(big) << big.error().message();
    EXPECT_EQ(big->kind, 8);
    EXPECT_EQ(big->payload, largest);
    conn->sender.finish();
    auto end = conn->receiver.receive();
    ASSERT_FALSE(end);
    EXPECT_TRUE(vp::is_end_of_stream(end.error())) << end.error().message();

    // Removed there: the handshake is refused and no connection is made.
    ASSERT_TRUE(svc->remove(host.store().data().public_key));
    auto stream = vp::tcp_connect(where(*svc));
    ASSERT_TRUE(stream);
    EXPECT_FALSE(vp::protocol::connect(std::move(*stream), host.store().data(), *peer));
}

TEST(PairingService, HostSideFailuresCarryTheirStage) {
    enum class Setup { NoCode, WrongCode, SameIdentity, Silent };
    struct Case {
        Setup setup;
        vp::PairFailure tag;
    };
    const Case cases[] = {
        {Setup::NoCode, vp::PairFailure::Closed},
        {Setup::WrongCode, vp::PairFailure::Rejected},
        {Setup::SameIdentity, vp::PairFailure::NotSaved},
        {Setup::Silent, vp::PairFailure::Unanswered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.setup));
        Computer remote("remote-box");
        Computer host("host-box", c.setup == Setup::SameIdentity ? &remote : nullptr);
        auto svc = listen(remote);
        std::string code = "123456";
        if (c.setup != Setup::NoCode) code = *svc->share();
        if (c.setup == Setup::WrongCode) code = code == "000000" ? "000001" : "000000";

        std::string address = where(*svc);
        std::thread closer;
        sys::Fd silent;
        if (c.setup == Setup::Silent) {
            // A listener that accepts and hangs up, as one in backoff does.
            silent = *sys::tcp_listen_any_ipv4(0);
            address = "127.0.0.1:" + std::to_string(sys::port_of(*sys::local_address(silent.get())));
            closer = std::thread([&] { (void)sys::accept_connection(silent.get(), nullptr); });
        }
        auto stream = vp::tcp_connect(address);
        ASSERT_TRUE(stream);
        auto r = vp::pair_client(stream->get(), code, host.intro());
        if (closer.joinable()) closer.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(vp::pair_failure(r.error()), c.tag) << r.error().to_string(true);
        EXPECT_EQ(r.error().message(), vp::pair_failure_text(c.tag));
        if (c.setup == Setup::WrongCode || c.setup == Setup::SameIdentity) {
            auto outcome = wait_outcome(*svc);
            ASSERT_TRUE(outcome);
            EXPECT_FALSE(outcome->success);
            EXPECT_EQ(outcome->text, vp::kPairingDidNotFinish);
        }
        std::lock_guard lock(remote.shared->mu);
        EXPECT_TRUE(remote.store().data().peers.empty());
    }
}

TEST(PairingService, OnlyAWellFormedExchangeUsesUpTheCode) {
    std::vector<uint8_t> junk = {0x01, 0x00, 33};
    junk.resize(3 + 33, 0x42);  // 33 bytes, but no SPAKE2 message of the host
    const std::vector<uint8_t> cases[] = {{0x01}, junk};
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        OpenCode t;
        auto& [remote, host, svc, code] = t;
        {
            sys::Fd c = raw_connect(*svc);
            send_bytes(c.get(), bytes);
            if (bytes.size() == 1) sys::shutdown_socket(c.get(), SHUT_WR);
            EXPECT_LT(time_to_close(c.get()), 4000ms);
        }
        // The failure puts the address in backoff for a moment; the code stays.
        std::expected<vp::Peer, std::string> peer = std::unexpected(std::string("not tried"));
        ASSERT_TRUE(vd_test::wait_until([&] {
            peer = virodada::paired::pair_at_addresses({where(*svc)}, code, host.intro());
            return peer.has_value();
        }, 15s)) << peer.error();
        EXPECT_EQ(peer->name, "remote-box");
    }
}

TEST(PairingService, ASecondExchangeIsRefusedWhileOneRuns) {
    OpenCode t;
    auto& [remote, host, svc, code] = t;
    sys::Fd first = raw_connect(*svc);
    send_bytes(first.get(), host_spake2_message(code));
    ASSERT_TRUE(vd_test::wait_until([&] { return svc->pairing_in_progress(); }, 5s));
    EXPECT_FALSE(svc->share()) << "no new code while an exchange runs";

    auto second = virodada::paired::pair_at_addresses({where(*svc)}, code, host.intro());
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("No pairing code is open"), std::string::npos) << second.error();

    first.reset();
    auto outcome = wait_outcome(*svc);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->success);
    // Its outcome taken, the exchange has ended: a new code can be shared.
    EXPECT_FALSE(svc->pairing_in_progress());
    EXPECT_TRUE(svc->share());
}

// Connections that wait without their first packet are let go; only one
// that began it (its kind byte came) counts against its address, so a
// client that connects and says nothing never backs off a host there.
TEST(PairingService, IdleAndStalledConnectionsAreCutCappedPerAddressAndOnlyTheStalledCounted) {
    Computer remote("remote-box");
    Computer host("host-box");
    auto svc = listen(remote);
    ASSERT_TRUE(svc->share());
    auto before = std::chrono::steady_clock::now();
    // One from another address stops inside a packet.
    sys::Fd stalled = connect_from("127.0.0.2", svc->port());
    send_bytes(stalled.get(), {0x01, 0x00});
    sys::Fd idle1 = raw_connect(*svc);  // never send their kind byte
    sys::Fd idle2 = raw_connect(*svc);
    // A third from the same address while those two wait is closed at once.
    sys::Fd third = raw_connect(*svc);
    EXPECT_LT(time_to_close(third.get()), 4000ms);

    for (sys::Fd* fd : {&stalled, &idle1, &idle2}) {
        time_to_close(fd->get());
        auto cut_after = std::chrono::steady_clock::now() - before;
        EXPECT_GE(cut_after, 2000ms) << "given the time for a first packet";
        EXPECT_LT(cut_after, 15000ms);
    }
    EXPECT_TRUE(svc->remaining()) << "none of them used up the code";
    EXPECT_TRUE(vd_test::wait_until([&] { return svc->failures_of("127.0.0.2") == 1; }, 10s))
        << "the stalled one counts: " << svc->failures_of("127.0.0.2");
    EXPECT_EQ(svc->failures_of("127.0.0.1"), 0) << "the silent ones do not";
    // Nor does the address wait: a host there pairs at once.
    auto peer = virodada::paired::pair_at_addresses({where(*svc)}, *svc->share(), host.intro());
    ASSERT_TRUE(peer) << peer.error();
    EXPECT_EQ(svc->failures_of("127.0.0.1"), 0);
}

TEST(PairingService, SilentConnectionsFromManyAddressesDoNotStopAPairing) {
    OpenCode t;
    SilentCrowd crowd(t.svc->port(), 6, 2);
    ASSERT_TRUE(vd_test::wait_until([&] { return crowd.connects() >= 12; }, 10s));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Computer host("host-" + std::to_string(round));
        std::string code = round == 0 ? t.code : share_after_exchange(*t.svc).value_or("");
        auto peer = virodada::paired::pair_at_addresses({where(*t.svc)}, code, host.intro());
        ASSERT_TRUE(peer) << peer.error();
        EXPECT_EQ(peer->name, "remote-box");
    }
}

TEST(PairingService, AHostThatLeftWhileWaitingDoesNotUseUpTheCode) {
    auto holder = std::make_shared<Holder>();
    OpenCode t(hold(holder));
    auto peer = virodada::paired::pair_at_addresses({where(*t.svc)}, t.code, t.host.intro());
    ASSERT_TRUE(peer) << peer.error();
    // Every slot served, from two other addresses.
    std::vector<vp::protocol::Connection> held;
    for (const char* source : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"}) {
        auto c = vp::protocol::connect(connect_from(source, t.svc->port()), t.host.store().data(), *peer);
        ASSERT_TRUE(c) << c.error().message();
        held.push_back(std::move(*c));
    }
    ASSERT_TRUE(vd_test::wait_until([&] { return holder->serving.load() == 4; }, 10s));

    auto code = share_after_exchange(*t.svc);
    ASSERT_TRUE(code);
    {
        // Sends the whole request, then gives up before it is served.
        sys::Fd stale = connect_from("127.0.0.4", t.svc->port());
        send_bytes(stale.get(), host_spake2_message(*code));
    }
    holder->release = true;
    ASSERT_TRUE(vd_test::wait_until([&] { return holder->serving.load() == 0; }, 10s));

    Computer second("second-host");
    auto paired = virodada::paired::pair_at_addresses({where(*t.svc)}, *code, second.intro());
    ASSERT_TRUE(paired) << paired.error();
}

TEST(PairingService, AThirdConnectionFromOneAddressIsToldTheComputerIsBusy) {
    auto holder = std::make_shared<Holder>();
    OpenCode t(hold(holder));
    auto peer = virodada::paired::pair_at_addresses({where(*t.svc)}, t.code, t.host.intro());
    ASSERT_TRUE(peer) << peer.error();
    std::vector<vp::protocol::Connection> held;
    for (int i = 0; i < 2; ++i) {
        auto c = vp::service::connect(t.host.store().data(), *peer);
        ASSERT_TRUE(c) << c.error().message();
        held.push_back(std::move(*c));
    }
    ASSERT_TRUE(vd_test::wait_until([&] { return holder->serving.load() == 2; }, 10s));

    auto third = vp::service::connect(t.host.store().data(), *peer);
    ASSERT_FALSE(third);
    EXPECT_TRUE(vp::is_busy(third.error())) << third.error().to_string(true);
    EXPECT_EQ(third.error().message(), vp::kBusy);

    auto code = share_after_exchange(*t.svc);
    ASSERT_TRUE(code);
    Computer second("second-host");
    auto stream = vp::tcp_connect(where(*t.svc));
    ASSERT_TRUE(stream);
    auto pairing = vp::pair_client(stream->get(), *code, second.intro());
    ASSERT_FALSE(pairing);
    EXPECT_EQ(vp::pair_failure(pairing.error()), vp::PairFailure::Unanswered) << pairing.error().to_string(true);
    EXPECT_TRUE(vp::is_busy(pairing.error())) << pairing.error().to_string(true);
    EXPECT_TRUE(t.svc->remaining()) << "a busy answer leaves the code open";
    holder->release = true;
}

TEST(PairingService, WithdrawingTheCodeMidwayStoresNothing) {
    OpenCode t;
    auto& [remote, host, svc, code] = t;
    // The host's steps by hand, so the code can be withdrawn between them.
    auto stream = vp::tcp_connect(where(*svc));
    ASSERT_TRUE(stream);
    int fd = stream->get();
    ASSERT_TRUE(vp::prepare_stream(fd));
    send_bytes(fd, {0x01});
    auto key = vp::exchange_as_host(fd, code);
    ASSERT_TRUE(key) << key.error().message();
    auto intro = vp::encode_introduction(host.intro());
    ASSERT_TRUE(vp::write_packet(fd, *vp::seal(*key, "host", vp::bytes_of(*intro.value))));
    ASSERT_TRUE(vp::read_packet(fd, vp::kLimitIntroduction));
    svc->close_pairing();
    ASSERT_TRUE(vp::write_packet(fd, *vp::seal(*key, "confirm", vp::bytes_of("confirmed"))));
    auto saved = vp::read_packet(fd, vp::kLimitConfirmation);
    EXPECT_FALSE(saved) << "no \"saved\" after a withdrawn code";
    auto outcome = wait_outcome(*svc);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->success);
    std::lock_guard lock(remote.shared->mu);
    EXPECT_TRUE(remote.store().data().peers.empty());
}

TEST(PairingService, RemovingAPeerOrEndingTheServiceStopsServedConnections) {
    for (bool end_service : {false, true}) {
        SCOPED_TRACE(end_service ? "service ends" : "peer removed");
        Computer remote("remote-box");
        Computer host("host-box");
        std::atomic<bool> handler_started{false};
        std::atomic<bool> handler_ended{false};
        auto svc = listen(remote, [&](vp::protocol::Connection, vp::Peer, vp::StopFlag stop) -> virodada::Result<void> {
            handler_started = true;
            while (!stop->load()) std::this_thread::sleep_for(5ms);
            handler_ended = true;
            return {};
        });
        auto peer = virodada::paired::pair_at_addresses({where(*svc)}, *svc->share(), host.intro());
        ASSERT_TRUE(peer) << peer.error();
        auto conn = vp::service::connect(host.store().data(), *peer);
        ASSERT_TRUE(conn) << conn.error().message();
        // The client's side of the handshake can finish before the service
        // has handed the connection to its handler.
        ASSERT_TRUE(vd_test::wait_until([&] { return handler_started.load(); }, 5s));
        EXPECT_FALSE(handler_ended.load());
        if (end_service) {
            svc.reset();
        } else {
            vp::Key other;
            other.fill(9);
            ASSERT_TRUE(svc->remove(other));
        }
        EXPECT_TRUE(vd_test::wait_until([&] { return handler_ended.load(); }, 5s));
    }
}

TEST(PairingService, UnpairedComputerCannotConnect) {
    Computer remote("remote-box");
    Computer stranger("stranger");
    auto svc = listen(remote);
    vp::Peer target;
    target.key = remote.store().data().public_key;
    target.name = "remote-box";
    target.address = where(*svc);
    auto stream = vp::tcp_connect(where(*svc));
    ASSERT_TRUE(stream);
    auto c = vp::protocol::connect(std::move(*stream), stranger.store().data(), target);
    EXPECT_FALSE(c);
}

TEST(PairingService, TakenPortFallsBackToAFreeOne) {
    Computer remote("remote-box");
    auto first = listen(remote);
    auto second = vp::Service::start_on(remote.shared, "again", echo(), first->port());
    ASSERT_TRUE(second);
    EXPECT_NE((*second)->port(), first->port());
}

TEST(PairingService, APeerThatMovedIsFoundAgainThroughDiscovery) {
    OpenCode t;
    auto peer = virodada::paired::pair_at_addresses({where(*t.svc)}, t.code, t.host.intro());
    ASSERT_TRUE(peer) << peer.error();
    // Its stored address no longer answers.
    uint16_t stale = sys::port_of(*sys::local_address(sys::tcp_listen_any_ipv4(0)->get()));
    peer->address = "127.0.0.1:" + std::to_string(stale);
    std::string wanted;
    vp::service::Discover finds = [&](const std::string& id, std::chrono::milliseconds) {
        wanted = id;
        return std::optional<std::vector<std::string>>({where(*t.svc)});
    };
    vp::service::Discover finds_nothing = [](const std::string&, std::chrono::milliseconds) {
        return std::optional<std::vector<std::string>>();
    };

    auto c = vp::service::connect(t.host.store().data(), *peer, finds);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(wanted, t.remote.store().data().discovery_id);
    c->sender.shutdown();

    auto missing = vp::service::connect(t.host.store().data(), *peer, finds_nothing);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "remote-box is not connected. Open Virodada there, or pair again if this computer was removed.");

    ASSERT_TRUE(t.svc->remove(t.host.store().data().public_key));
    auto removed = vp::service::connect(t.host.store().data(), *peer, finds);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(),
              "This computer could not authenticate. It may have been removed there; pair again.");
}

namespace {

// Gives up root for `user` until it goes, keeping root as the saved id so
// the test can clean up after itself.
class AsUser {
public:
    explicit AsUser(uid_t user) {
        ok_ = ::setresgid(user, user, 0) == 0 && ::setresuid(user, user, 0) == 0;
    }
    ~AsUser() {
        if (::setresuid(0, 0, 0) != 0 || ::setresgid(0, 0, 0) != 0) std::_Exit(99);
    }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// The body of the death test below; what it returns is the exit code.
int pair_after_a_connection_got_no_watchdog() {
    OpenCode t;
    const uid_t user = 0x40000000u + static_cast<uid_t>(::getpid());
    fs::path folder = t.remote.file().parent_path();
    if (::chown(folder.c_str(), user, user) != 0 || ::chown(t.remote.file().c_str(), user, user) != 0) return 10;
    auto threads = vd_test::thread_count();
    rlimit was{};
    if (::getrlimit(RLIMIT_NPROC, &was) != 0) return 11;
    rlimit one_more{static_cast<rlim_t>(threads) + 1, was.rlim_max};
    if (::setrlimit(RLIMIT_NPROC, &one_more) != 0) return 11;
    AsUser as(user);
    if (!as.ok()) return 12;

    {
        sys::Fd first = connect_from("127.0.0.1", t.svc->port());
        send_bytes(first.get(), host_spake2_message(t.code));
        if (!sys::set_io_timeouts(first.get(), 10s)) return 13;
        uint8_t b;
        auto n = sys::recv_some(first.get(), {&b, 1});
        // Closed (with a reset, as its request was never read), neither
        // answered nor left hanging.
        bool closed = n ? *n == 0 : n.error().os_code() == ECONNRESET;
        if (!closed) return 14;
    }
    if (!t.svc->remaining()) return 15;

    if (::setrlimit(RLIMIT_NPROC, &was) != 0) return 16;
    // The failure put 127.0.0.1 in backoff for a moment.
    sys::Fd second = connect_from("127.0.0.2", t.svc->port());
    auto paired = vp::pair_client(second.get(), t.code, t.host.intro());
    if (!paired) {
        std::fprintf(stderr, "second host: %s\n", paired.error().message().c_str());
        return 17;
    }
    return 0;
}

}  // namespace

// Threads are a resource a busy system can refuse. With one more thread
// allowed than the process has, the listener can start a connection's thread
// but not the watchdog that thread needs: that connection fails, the code
// stays open and the next host pairs. Run in a child that gives up root (for
// root the limit is not enforced) for a user id nothing else runs as, so the
// thread count the limit sees is this process's own.
TEST(PairingServiceDeathTest, AConnectionThatGetsNoWatchdogFailsAloneAndTheListenerGoesOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change to a user of its own";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(pair_after_a_connection_got_no_watchdog()), testing::ExitedWithCode(0),
                "could not start the connection's watchdog");
}
