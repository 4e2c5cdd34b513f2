#include "libs/virodada-pairing/service.hpp"

#include <sys/socket.h>

#include <condition_variable>
#include <cstdio>
#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "base/channel.hpp"
#include "base/sys/net.hpp"
#include "base/thread.hpp"

namespace virodada_pairing {

namespace sys = virodada::sys;
using virodada::Channel;
using virodada::Error;
using virodada::fail;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPoll = std::chrono::milliseconds(25);
constexpr auto kAcceptSpacing = std::chrono::milliseconds(250);
constexpr auto kWatchdog = std::chrono::milliseconds(5000);
constexpr int kMaxConnections = 4;
constexpr int kMaxPerAddress = 2;
constexpr size_t kMaxBackoffEntries = 128;
constexpr int kMaxFailures = 7;
// Connections accepted but not yet served wait here until their first
// packet has arrived whole, so that silent clients never hold a thread or
// one of the served slots; a host sends its first packet right after
// connecting.
constexpr auto kFirstPacket = std::chrono::milliseconds(2000);
constexpr size_t kMaxWaiting = 16;
constexpr int kMaxWaitingPerAddress = 2;
constexpr int kAcceptBurst = 16;
// The kind byte and the length of the first packet.
constexpr size_t kFirstHeader = 3;

std::string host_of(const sys::SocketAddress& a) {
    std::string t = a.text();
    auto colon = t.rfind(':');
    t.erase(colon);
    if (t.starts_with('[')) t = t.substr(1, t.size() - 2);
    return t;
}

// Cuts a connection that has not proved itself within five seconds.
class Watchdog {
public:
    explicit Watchdog(sys::Fd fd) : fd_(std::move(fd)) {
        thread_ = std::thread([this] {
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, kWatchdog, [this] { return done_; });
            if (!signalled_) sys::shutdown_socket(fd_.get(), SHUT_RDWR);
        });
    }
    ~Watchdog() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void signal() {
        {
            std::lock_guard lock(mu_);
            signalled_ = true;
            done_ = true;
        }
        cv_.notify_all();
    }

private:
    sys::Fd fd_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    bool signalled_ = false;
    std::thread thread_;
};

}  // namespace

struct Service::Shared {
    std::shared_ptr<SharedStore> store;
    std::string name;
    Handler handler;

    mutable std::mutex invitation_mu;
    std::optional<Invitation> invitation;
    std::atomic<uint64_t> generation{0};
    std::atomic<bool> stop{false};
    std::mutex streams_mu;
    std::vector<StopFlag> streams;
    std::atomic<unsigned> in_progress{0};
    std::mutex result_mu;
    std::optional<PairingOutcome> result;

    std::atomic<int> alive{0};
    std::mutex open_mu;
    std::map<std::string, int> open_per_address;
    Channel<std::string>::Sender failures;

    struct Backoff {
        int failures = 0;
        Clock::time_point blocked_until;
    };
    mutable std::mutex backoff_mu;
    std::map<std::string, Backoff> backoff;

    void record_failure(const std::string& ip);
    bool blocked(const std::string& ip, Clock::time_point now) const;
    void serve(sys::Fd stream, const sys::SocketAddress& peer);
    Result<void> serve_pairing(int fd, const sys::SocketAddress& peer, bool& success, bool& declined);
    Result<void> serve_paired(sys::Fd stream, Watchdog& watchdog, bool& success);
};

Result<void> Service::Shared::serve_pairing(int fd, const sys::SocketAddress& peer, bool& success, bool& declined) {
    // The host's SPAKE2 message comes before the code is looked at, so a
    // client that sends only the kind byte (or garbage) cannot use it up.
    auto host_message = TRY(read_packet(fd, kLimitSpake2));
    if (sys::peer_hung_up(fd)) {
        // A host that gave up while its request waited is not there to finish
        // the exchange, so it does not use up the code.
        declined = true;
        return fail("the host left before its request was answered");
    }
    std::optional<Invitation> taken;
    bool malformed = false;
    uint64_t snapshot = 0;
    {
        // Read under the same lock as the code, so the snapshot belongs to it.
        std::lock_guard lock(invitation_mu);
        snapshot = generation.load();
        if (invitation && !invitation->valid()) invitation.reset();
        if (invitation) {
            if (is_host_spake2_message(host_message)) {
                taken = std::exchange(invitation, std::nullopt);
                ++in_progress;
            } else {
                malformed = true;
            }
        }
    }
    if (malformed) return fail("invalid pairing request");

    if (!taken) {
        TRY(decline_pairing(fd));
        declined = true;
        return fail("Pairing is closed. Ask for a new code.");
    }

    Introduction own;
    {
        std::lock_guard lock(store->mu);
        own = new_introduction(store->store.data(), name);
    }
    std::string address = peer.text();
    std::string host_name;
    auto outcome = pair_server(fd, *taken, host_message, own, [&](const Introduction& host) -> Result<void> {
        std::lock_guard lock(store->mu);
        if (stop.load() || generation.load() != snapshot) return fail("pairing cancelled");
        Peer p;
        p.key = host.key;
        p.name = host.name;
        p.discovery_id = host.discovery_id;
        p.address = address;
        p.may_record = true;
        p.can_record = false;
        TRY(store->store.add(std::move(p)));
        host_name = host.name;
        return {};
    });
    {
        // Ended in the same step as the outcome is stored: whoever takes the
        // outcome can share a new code at once, and whoever sees the exchange
        // ended finds its outcome.
        std::lock_guard lock(result_mu);
        result = outcome ? PairingOutcome{true, host_name} : PairingOutcome{false, std::string(kPairingDidNotFinish)};
        --in_progress;
    }
    if (!outcome) return outcome;
    success = true;
    return {};
}

Result<void> Service::Shared::serve_paired(sys::Fd stream, Watchdog& watchdog, bool& success) {
    std::optional<Store> copy;
    {
        std::lock_guard lock(store->mu);
        copy = store->store;
    }
    auto accepted = TRY(protocol::accept(std::move(stream), *copy));
    copy.reset();
    Peer peer;
    StopFlag flag = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(store->mu);
        const Peer* found = nullptr;
        for (const Peer& p : store->store.data().peers) {
            if (p.key == accepted.initiator && p.may_record) {
                found = &p;
                break;
            }
        }
        if (!found) return fail("computer removed");
        peer = *found;
        std::lock_guard streams_lock(streams_mu);
        std::erase_if(streams, [](const StopFlag& f) { return f.use_count() == 1; });
        streams.push_back(flag);
    }
    success = true;
    watchdog.signal();
    if (stop.load()) return {};
    return handler(std::move(accepted.connection), std::move(peer), flag);
}

void Service::Shared::serve(sys::Fd stream, const sys::SocketAddress& peer) {
    bool success = false;
    bool declined = false;
    auto ended = [&]() -> Result<void> {
        TRY(prepare_stream(stream.get()));
        std::optional<Watchdog> started;
        try {
            started.emplace(TRY(sys::dup_fd(stream.get())));
        } catch (const std::system_error& e) {
            // Out of threads: this connection fails, the listener goes on.
            return virodada::failf("could not start the connection's watchdog: {}", e.what());
        }
        Watchdog& watchdog = *started;
        uint8_t kind = 0;
        size_t n = TRY(sys::recv_some(stream.get(), {&kind, 1}));
        if (n == 0) return fail("connection closed before its kind byte");
        if (stop.load()) return {};
        if (kind == kKindPairing) {
            auto r = serve_pairing(stream.get(), peer, success, declined);
            if (success) watchdog.signal();
            return r;
        }
        if (kind == kKindPaired) return serve_paired(std::move(stream), watchdog, success);
        return fail("unknown connection type");
    }();
    // A connection that began and did not prove itself counts against its
    // address; one declined cleanly does not.
    if (!success && !declined) failures.send(host_of(peer));
    if (!ended) std::fprintf(stderr, "virodada: connection closed: %s\n", ended.error().message().c_str());
}

Result<std::unique_ptr<Service>> Service::start(std::shared_ptr<SharedStore> store, std::string name,
                                                Handler handler) {
    return start_on(std::move(store), std::move(name), std::move(handler), kDefaultPort);
}

void Service::Shared::record_failure(const std::string& ip) {
    auto now = Clock::now();
    std::lock_guard lock(backoff_mu);
    if (!backoff.contains(ip) && backoff.size() >= kMaxBackoffEntries) {
        auto earliest = backoff.begin();
        for (auto it = backoff.begin(); it != backoff.end(); ++it) {
            if (it->second.blocked_until < earliest->second.blocked_until) earliest = it;
        }
        backoff.erase(earliest);
    }
    Backoff& b = backoff[ip];
    b.failures = std::min(b.failures + 1, kMaxFailures);
    b.blocked_until = now + kAcceptSpacing * (1 << (b.failures - 1));
}

bool Service::Shared::blocked(const std::string& ip, Clock::time_point now) const {
    std::lock_guard lock(backoff_mu);
    auto it = backoff.find(ip);
    return it != backoff.end() && now < it->second.blocked_until;
}

namespace {

// A connection accepted and not yet served.
struct Waiting {
    sys::Fd fd;
    sys::SocketAddress peer;
    std::string ip;
    Clock::time_point accepted;
    bool ready = false;  // its first packet is here (or it is malformed)
    bool spoke = false;  // its kind byte is here
};

// Whether the first packet of a connection has arrived whole. A kind byte
// or length the listener would refuse counts as whole too: the connection
// thread then fails it and counts it.
bool first_packet_arrived(int fd, bool& gone, bool& spoke) {
    std::array<uint8_t, kFirstHeader + kLimitHandshake> buf;
    auto n = sys::peek_waiting(fd, buf);
    if (!n) {
        gone = !n.error().would_block();
        return false;
    }
    if (*n == 0) {
        gone = true;
        return false;
    }
    spoke = true;
    if (buf[0] != kKindPairing && buf[0] != kKindPaired) return true;
    if (*n < kFirstHeader) return false;
    size_t length = (size_t{buf[1]} << 8) | buf[2];
    size_t limit = buf[0] == kKindPairing ? kLimitSpake2 : kLimitHandshake;
    if (length == 0 || length > limit) return true;
    return *n >= kFirstHeader + length;
}

// Reads the first packet (already here) off a connection that is turned
// away, so that closing it sends the answer and not a reset.
void answer_busy_now(Waiting& w) {
    std::array<uint8_t, kFirstHeader + kLimitHandshake> buf;
    (void)sys::recv_some(w.fd.get(), buf);
    (void)answer_busy(w.fd.get());
    sys::shutdown_socket(w.fd.get(), SHUT_WR);
}

}  // namespace

Result<std::unique_ptr<Service>> Service::start_on(std::shared_ptr<SharedStore> store, std::string name,
                                                   Handler handler, uint16_t port) {
    auto listener = sys::tcp_listen_any_ipv4(port);
    if (!listener) listener = sys::tcp_listen_any_ipv4(0);
    if (!listener) return std::unexpected(std::move(listener.error()));
    sys::Fd fd = std::move(*listener);
    auto bound = TRY(sys::local_address(fd.get()));
    TRY(sys::set_nonblocking(fd.get()));

    std::unique_ptr<Service> svc(new Service());
    svc->port_ = sys::port_of(bound);
    auto shared = std::make_shared<Shared>();
    shared->store = std::move(store);
    shared->name = std::move(name);
    shared->handler = std::move(handler);
    auto [tx, rx] = Channel<std::string>::make();
    shared->failures = tx;
    svc->shared_ = shared;

    try {
        svc->thread_ = virodada::spawn_named(
            "virodada-listener", [shared, fd = std::move(fd), rx = std::move(rx)]() mutable {
                std::vector<Waiting> waiting;
                auto waiting_from = [&](const std::string& ip) {
                    return std::count_if(waiting.begin(), waiting.end(), [&](const Waiting& w) { return w.ip == ip; });
                };
                auto next_serve = Clock::now();
                while (!shared->stop.load()) {
                    if (auto f = rx.try_recv(); f.status == virodada::RecvStatus::Got) {
                        shared->record_failure(*f.value);
                        continue;
                    }
                    bool busy = false;

                    // Accept what is pending; turning a connection away
                    // costs nothing, so it is not spaced.
                    for (int i = 0; i < kAcceptBurst; ++i) {
                        sys::SocketAddress peer;
                        auto conn = sys::accept_connection(fd.get(), &peer);
                        if (!conn) {
                            if (conn.error().would_block()) break;
                            std::fprintf(stderr, "virodada: listener stopped: %s\n",
                                         conn.error().message().c_str());
                            return;
                        }
                        busy = true;
                        auto now = Clock::now();
                        std::string ip = host_of(peer);
                        if (shared->blocked(ip, now)) continue;
                        if (waiting_from(ip) >= kMaxWaitingPerAddress) continue;
                        if (!sys::set_nonblocking(conn->get())) continue;
                        if (waiting.size() >= kMaxWaiting) {
                            // The oldest has had the longest to send its
                            // first packet.
                            auto oldest = std::find_if(waiting.begin(), waiting.end(),
                                                       [](const Waiting& w) { return !w.ready; });
                            if (oldest == waiting.end()) continue;
                            if (oldest->spoke) shared->record_failure(oldest->ip);
                            waiting.erase(oldest);
                        }
                        waiting.push_back(Waiting{std::move(*conn), peer, ip, now});
                    }

                    // Drop the silent and the departed, note who is ready.
                    auto now = Clock::now();
                    for (auto it = waiting.begin(); it != waiting.end();) {
                        Waiting& w = *it;
                        bool gone = false;
                        if (!w.ready) w.ready = first_packet_arrived(w.fd.get(), gone, w.spoke);
                        bool hung_up = !gone && sys::peer_hung_up(w.fd.get());
                        bool drop = true;
                        if (w.ready && hung_up) {
                            // A host that gave up while it waited: nothing to answer.
                        } else if (gone) {
                            // Closed without a word, as the losers of a host's connection race are.
                        } else if (!w.ready && (hung_up || now - w.accepted >= kFirstPacket)) {
                            // Only one that began its first packet counts
                            // against its address: a silent one holds no
                            // more than its waiting place, two an address.
                            if (w.spoke) shared->record_failure(w.ip);
                        } else if (w.ready && now - w.accepted >= kWatchdog) {
                            // No slot came free in time.
                            answer_busy_now(w);
                        } else {
                            drop = false;
                        }
                        it = drop ? waiting.erase(it) : it + 1;
                    }

                    // Serve the longest-waiting ready connection.
                    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
                        if (!it->ready) continue;
                        {
                            std::lock_guard lock(shared->open_mu);
                            auto open = shared->open_per_address.find(it->ip);
                            if (open != shared->open_per_address.end() && open->second >= kMaxPerAddress) {
                                answer_busy_now(*it);
                                waiting.erase(it);
                                busy = true;
                                break;
                            }
                        }
                        if (now < next_serve || shared->alive.load() >= kMaxConnections) break;
                        next_serve = now + kAcceptSpacing;
                        Waiting w = std::move(*it);
                        waiting.erase(it);
                        busy = true;
                        {
                            std::lock_guard lock(shared->open_mu);
                            ++shared->open_per_address[w.ip];
                        }
                        ++shared->alive;
                        auto done = [shared, ip = w.ip] {
                            {
                                std::lock_guard lock(shared->open_mu);
                                if (--shared->open_per_address[ip] == 0) shared->open_per_address.erase(ip);
                            }
                            --shared->alive;
                        };
                        try {
                            std::thread([shared, stream = std::move(w.fd), peer = w.peer, done]() mutable {
                                shared->serve(std::move(stream), peer);
                                done();
                            }).detach();
                        } catch (const std::system_error& e) {
                            // Out of threads: this connection is dropped, the listener goes on.
                            std::fprintf(stderr, "virodada: connection closed: %s\n", e.what());
                            done();
                        }
                        break;
                    }
                    if (!busy) std::this_thread::sleep_for(kPoll);
                }
            });
    } catch (const std::system_error& e) {
        return virodada::failf("start listener: {}", e.what());
    }
    return svc;
}

Service::~Service() {
    close_pairing();
    shared_->stop.store(true);
    stop_streams();
    if (thread_.joinable()) thread_.join();
    // Connection threads end by themselves; they hold the shared state,
    // the failure channel included.
}

int Service::failures_of(const std::string& ip) const {
    std::lock_guard lock(shared_->backoff_mu);
    auto it = shared_->backoff.find(ip);
    return it == shared_->backoff.end() ? 0 : it->second.failures;
}

std::optional<std::string> Service::share() {
    std::lock_guard store_lock(shared_->store->mu);
    std::lock_guard lock(shared_->invitation_mu);
    if (shared_->in_progress.load() > 0) return std::nullopt;
    Invitation inv = Invitation::create();
    ++shared_->generation;
    shared_->invitation = inv;
    return inv.code;
}

void Service::close_pairing() {
    std::lock_guard store_lock(shared_->store->mu);
    // Under the code's lock, so a listener that sees the new generation
    // cannot still take the withdrawn code.
    std::lock_guard lock(shared_->invitation_mu);
    ++shared_->generation;
    shared_->invitation.reset();
}

std::optional<Clock::duration> Service::remaining() const {
    std::lock_guard lock(shared_->invitation_mu);
    if (!shared_->invitation) return std::nullopt;
    auto left = shared_->invitation->expires - Clock::now();
    if (left <= Clock::duration::zero()) return std::nullopt;
    return left;
}

bool Service::pairing_in_progress() const { return shared_->in_progress.load() > 0; }

std::optional<PairingOutcome> Service::take_pairing_result() {
    std::lock_guard lock(shared_->result_mu);
    return std::exchange(shared_->result, std::nullopt);
}

Result<void> Service::remove(const Key& key) {
    {
        std::lock_guard lock(shared_->store->mu);
        TRY(shared_->store->store.remove(key));
    }
    stop_streams();
    return {};
}

void Service::stop_streams() {
    std::lock_guard lock(shared_->streams_mu);
    for (auto& f : shared_->streams) f->store(true);
}

}  // namespace virodada_pairing
