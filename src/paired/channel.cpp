#include "paired/channel.hpp"

#include <unistd.h>

#include <condition_variable>
#include <system_error>
#include <vector>

#include "base/sys/child.hpp"
#include "discovery/discovery.hpp"
#include "libs/virodada-pairing/connect.hpp"
#include "paired/paired.hpp"
#include "presence/presence.hpp"

namespace virodada::paired {

std::mutex CAPTURE;

namespace {

namespace vp = virodada_pairing;
using Clock = std::chrono::steady_clock;
using paired_command::List;
using paired_command::Request;
using paired_command::Stream;

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::span<const std::byte> as_bytes(const std::vector<uint8_t>& v) {
    return {reinterpret_cast<const std::byte*>(v.data()), v.size()};
}

// The host's standard input, relayed to `serve`. A stream ends its sending
// direction at the end of the input; a list has nothing more to say.
void relay_stdin(const std::shared_ptr<SharedSender>& sender, const std::shared_ptr<std::atomic<bool>>& closing,
                 bool stream) {
    std::vector<uint8_t> buf(kRelayPiece);
    for (;;) {
        auto n = sys::read(STDIN_FILENO, std::as_writable_bytes(std::span(buf)));
        if (!n) return;
        if (*n == 0) break;
        if (!sender->send(kKindInput, std::span(buf.data(), *n))) return;
    }
    if (!stream) return;
    closing->store(true);
    std::lock_guard lock(sender->mu);
    sender->sender.finish();
}

void send_keepalives(const std::shared_ptr<SharedSender>& sender) {
    for (;;) {
        std::this_thread::sleep_for(kKeepaliveEvery);
        if (!sender->send(kKindKeepalive, {})) return;
    }
}

// How a child's end is reported to the host: its exit code's low byte, or 1
// when a signal ended it.
int status_byte(const sys::ExitStatus& st) { return st.signal ? 1 : (st.code & 0xff); }

// The command `serve` runs for `request`, with the capture lock taken for a
// stream.
struct Prepared {
    std::vector<std::string> argv;
    std::vector<sys::EnvChange> env;
    std::unique_lock<std::mutex> capture{CAPTURE, std::defer_lock};
};

Result<void> prepare(Prepared& p, const Request& request, const vp::Peer& peer) {
    if (std::holds_alternative<List>(request)) {
        p.argv.push_back("--list-displays");
        return {};
    }
    const Stream& s = std::get<Stream>(request);
    if (s.display > kMaxDisplay || s.fps == 0 || s.fps > kMaxFps) return fail("Invalid display or frame rate");
    // A second stream is refused at once rather than queued behind the first.
    if (!p.capture.try_lock()) return fail(std::string(kAlreadyRecorded));
    p.argv.insert(p.argv.end(), {"--display", std::to_string(s.display), "--fps", std::to_string(s.fps)});
    if (s.max_size) {
        const auto [w, h] = *s.max_size;
        auto in_range = [](uint32_t v) { return v >= kMinStreamSide && v <= kMaxStreamSide; };
        if (!in_range(w) || !in_range(h)) {
            p.capture.unlock();
            return fail("Invalid stream size");
        }
        p.argv.insert(p.argv.end(), {"--max-size", fmt::format("{}x{}", w, h)});
    }
    p.env.push_back({"VIRODADA_PAIRED_HOST", peer.name});
    return {};
}

// The host's messages, relayed to `serve`'s input until the host ends or
// the connection is stopped. `serve`'s input is closed before the stop flag
// is set, so that a goodbye already written is followed by the end of input.
void relay_to_child(vp::protocol::Receiver receiver, sys::Fd in, const vp::StopFlag& stop,
                    const std::shared_ptr<std::atomic<bool>>& host_closed) {
    while (!stop->load()) {
        auto m = receiver.receive();
        if (!m) {
            if (vp::is_end_of_stream(m.error())) host_closed->store(true);
            break;
        }
        if (m->kind == kKindKeepalive) continue;
        if (m->kind != kKindInput) break;
        if (!sys::write_all(in.get(), as_bytes(m->payload))) break;
    }
    in.reset();
    stop->store(true);
}

template <class F>
Result<std::thread> start_thread(F&& body) {
    try {
        return std::thread(std::forward<F>(body));
    } catch (const std::system_error& e) {
        return failf("start relay thread: {}", e.what());
    }
}

// The running request: `serve`, the pumps of its output and error, the
// input thread. Ending it stops `serve` and waits for the threads.
struct Running {
    sys::Child child;
    std::shared_ptr<SharedSender> sender;
    std::vector<std::thread> pumps;
    std::thread input;

    void join_pumps() {
        for (auto& t : pumps) {
            if (t.joinable()) t.join();
        }
    }
    // Waits for the rest of `serve`'s output to go out, keeping the host
    // from timing out meanwhile; the keepalives end after a while, so a
    // pipe that never closes still ends the connection.
    void drain() {
        std::mutex mu;
        std::condition_variable cv;
        bool drained = false;
        auto keepalive = start_thread([&] {
            const auto until = Clock::now() + kOutputDrainWait;
            std::unique_lock lock(mu);
            while (!cv.wait_for(lock, kKeepaliveEvery, [&] { return drained; }) && Clock::now() < until) {
                lock.unlock();
                const bool sent = bool(sender->send(kKindKeepalive, {}));
                lock.lock();
                if (!sent) return;
            }
        });
        join_pumps();
        {
            std::lock_guard lock(mu);
            drained = true;
        }
        cv.notify_all();
        if (keepalive) keepalive->join();
    }
    // After a failure: nothing more is sent.
    void abandon() {
        child.kill_and_reap();
        join_pumps();
        {
            std::lock_guard lock(sender->mu);
            sender->sender.shutdown();
        }
        if (input.joinable()) input.join();
    }
};

// Watches `serve` until it ends or the connection stops; its status for the
// host, or a polling failure.
Result<int> watch(sys::Child& child, const std::shared_ptr<SharedSender>& sender, const vp::StopFlag& stop,
                  const std::atomic<bool>& host_closed) {
    auto last_keepalive = Clock::now();
    auto keepalive = [&] {
        if (Clock::now() - last_keepalive < kKeepaliveEvery) return true;
        last_keepalive = Clock::now();
        return bool(sender->send(kKindKeepalive, {}));
    };
    for (;;) {
        auto polled = child.try_wait();
        if (!polled) return std::unexpected(std::move(polled).error());
        if (*polled) return status_byte(**polled);
        if (stop->load()) {
            if (host_closed.load()) {
                // The host said goodbye and closed its side: `serve` ends on
                // its own once it has acted on that. The host waits for the
                // status meanwhile, so it still hears from us.
                const auto until = Clock::now() + kServeEndWait;
                while (Clock::now() < until) {
                    auto ended = child.wait_for(kWatchEvery);
                    if (!ended) break;
                    if (*ended) return status_byte(**ended);
                    (void)keepalive();
                }
            }
            child.kill_and_reap();
            return host_closed.load() ? 0 : 1;
        }
        if (!keepalive()) stop->store(true);
        std::this_thread::sleep_for(kWatchEvery);
    }
}

Result<void> serve_request(vp::protocol::Connection connection, const vp::Peer& peer, const vp::StopFlag& stop,
                           const std::optional<std::filesystem::path>& program) {
    const auto first = TRY(connection.receiver.receive());
    if (first.kind != kKindHello || first.payload.size() > kMaxHello) return fail("Invalid request");
    const Hello hello =
        TRY(read_hello(std::string_view(reinterpret_cast<const char*>(first.payload.data()), first.payload.size())));
    if (hello.major != kChannelMajor) {
        TRY(connection.sender.send(kKindError, bytes_of(kVersionMismatch)));
        const uint8_t status = 2;
        return connection.sender.send(kKindExit, {&status, 1});
    }

    Prepared p;
    p.argv = {program ? program->string() : TRY(paired_command::own_program()).string(), "serve"};
    TRY(prepare(p, hello.request, peer));
    if (stop->load()) return fail("Sharing stopped");
    using sys::Stdio;
    Running run;
    run.child = TRY(sys::Child::start(p.argv, {.in = Stdio::pipe(), .out = Stdio::pipe(), .err = Stdio::pipe(), .env = p.env}));
    sys::Fd in = std::move(run.child.stdin_pipe());
    sys::Fd out = std::move(run.child.stdout_pipe());
    sys::Fd err = std::move(run.child.stderr_pipe());
    if (!in.valid()) return fail("capture input unavailable");
    if (!out.valid()) return fail("capture output unavailable");
    if (!err.valid()) return fail("capture status unavailable");
    if (std::holds_alternative<Stream>(hello.request)) {
        TRY(presence::write_jsonl(in.get(), presence::host_to_remote::Hello{std::string(presence::kProtocol), peer.name,
                                                                            std::string(kSharedDisplayLabel)}));
    }

    run.sender = std::make_shared<SharedSender>();
    run.sender->sender = std::move(connection.sender);
    auto host_closed = std::make_shared<std::atomic<bool>>(false);
    auto started = [&]() -> Result<void> {
        run.pumps.push_back(TRY(pump_pipe(std::move(out), run.sender, stop, kKindOutput)));
        run.pumps.push_back(TRY(pump_pipe(std::move(err), run.sender, stop, kKindError)));
        run.input = TRY(start_thread([receiver = std::move(connection.receiver), in = std::move(in), stop,
                                      host_closed]() mutable {
            relay_to_child(std::move(receiver), std::move(in), stop, host_closed);
        }));
        return {};
    }();
    if (!started) {
        run.abandon();
        return started;
    }

    auto status = watch(run.child, run.sender, stop, *host_closed);
    if (!status) {
        run.abandon();
        return std::unexpected(std::move(status).error());
    }
    // Everything `serve` wrote goes out before its status.
    run.drain();
    const uint8_t byte = uint8_t(*status);
    Result<void> sent;
    {
        std::lock_guard lock(run.sender->mu);
        sent = run.sender->sender.send(kKindExit, {&byte, 1});
        run.sender->sender.shutdown();
    }
    run.input.join();
    return sent;
}

}  // namespace

Result<void> SharedSender::send(uint8_t kind, std::span<const uint8_t> payload) {
    std::lock_guard lock(mu);
    return sender.send(kind, payload);
}

Result<std::thread> pump_pipe(sys::Fd pipe, std::shared_ptr<SharedSender> sender, vp::StopFlag stop, uint8_t kind) {
    return start_thread([pipe = std::move(pipe), sender = std::move(sender), stop = std::move(stop), kind]() mutable {
        std::vector<uint8_t> buf(kRelayPiece);
        for (;;) {
            auto n = sys::read(pipe.get(), std::as_writable_bytes(std::span(buf)));
            if (!n || *n == 0) break;
            if (!sender->send(kind, std::span(buf.data(), *n))) {
                stop->store(true);
                break;
            }
        }
        pipe.reset();
    });
}

Result<int> pipe(std::string_view identity, const Request& request) {
    auto store = TRY(paired::store());
    const vp::Peer* peer = nullptr;
    for (const auto& p : store.data().peers) {
        if (p.identity() == identity && vp::recordable(p)) {
            peer = &p;
            break;
        }
    }
    if (!peer) return fail(std::string(kNoLongerPaired));
    auto connection = TRY(vp::service::connect(store.data(), *peer, discovery::find));
    TRY(connection.sender.send(kKindHello, bytes_of(write_hello({kChannelMajor, request}))));

    auto sender = std::make_shared<SharedSender>();
    sender->sender = std::move(connection.sender);
    auto closing = std::make_shared<std::atomic<bool>>(false);
    const bool stream = std::holds_alternative<Stream>(request);
    // Both threads end at their next failed read or send once this process
    // is on its way out.
    auto input = TRY(start_thread([sender, closing, stream] { relay_stdin(sender, closing, stream); }));
    input.detach();
    auto keepalive = TRY(start_thread([sender] { send_keepalives(sender); }));
    keepalive.detach();

    for (;;) {
        auto m = connection.receiver.receive();
        if (!m) {
            if (closing->load() && vp::is_end_of_stream(m.error())) return 0;
            return std::unexpected(std::move(m).error());
        }
        switch (m->kind) {
            case kKindOutput:
            case kKindError: {
                auto written = sys::write_all(m->kind == kKindOutput ? STDOUT_FILENO : STDERR_FILENO, as_bytes(m->payload));
                if (!written && !closing->load()) return std::unexpected(std::move(written).error());
                break;
            }
            case kKindKeepalive: break;
            case kKindExit: return m->payload.empty() ? 1 : int(m->payload[0]);
            default: return fail("Invalid channel from paired computer");
        }
    }
}

Result<void> handle(vp::protocol::Connection connection, vp::Peer peer, vp::StopFlag stop) {
    return serve_request(std::move(connection), peer, stop, std::nullopt);
}

vp::Handler handler(std::optional<std::filesystem::path> program) {
    return [program = std::move(program)](vp::protocol::Connection c, vp::Peer peer, vp::StopFlag stop) {
        return serve_request(std::move(c), peer, stop, program);
    };
}

}  // namespace virodada::paired
