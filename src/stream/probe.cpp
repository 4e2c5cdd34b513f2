/*
 * Runs a stream session that is given no frames, waits for a status that settles whether the
 * server accepts it, and reduces that to one Connected or Failed value. `start` moves the
 * configuration onto a detached thread, where `run` blocks; the caller keeps the channel's
 * receiving end and the cancel flag it shares with that thread. `run` ends the session before it
 * returns, so the result is sent only after the publisher was finished or killed.
 */
#include "stream/probe.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/thread.hpp"
#include "stream/session.hpp"

namespace virodada::stream::probe {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using S = StreamState::Kind;

constexpr auto kSlice = 100ms;

}  // namespace

Probe run(StreamConfig config, std::chrono::milliseconds limit, std::shared_ptr<std::atomic<bool>> cancel) {
    auto started = StreamSession::start(std::move(config));
    if (!started) return Failed{fmt::format("{:#}", started.error())};
    std::unique_ptr<StreamSession> session = std::move(*started);
    auto statuses = session->watch();
    // The limit counts from here, so the time spent starting the publisher is not part of it. A
    // null `cancel` is allowed and means the run cannot be cancelled.
    const auto deadline = Clock::now() + limit;
    std::optional<StreamStatus> remembered;
    Probe result = Failed{};
    for (;;) {
        if (cancel && cancel->load()) {
            result = Failed{"test cancelled"};
            break;
        }
        const auto left = deadline - Clock::now();
        // With a limit of 250 ms and no status, the waits are about 100, 100 and 50 ms. Past the
        // deadline `left` is negative and becomes zero, so a status already queued is still read
        // before the time-out is decided.
        auto got = statuses.recv_for(std::clamp<Clock::duration>(left, Clock::duration::zero(), kSlice));
        if (got.status == RecvStatus::Disconnected) {
            result = Failed{"the publisher stopped without a status"};
            break;
        }
        if (got.status == RecvStatus::Got) {
            const StreamStatus& s = *got.value;
            if (s.state.is(S::Live)) {
                result = Connected{s.rtt_ms};
                break;
            }
            // Reconnecting already counts as a failure and is not waited out. Stopped does not end
            // the loop: it is remembered, so that a later Ended can still supply its outcome.
            if (s.state.is(S::Reconnecting) || s.state.is(S::Ended)) {
                result = Failed{status::describe(s)};
                break;
            }
            remembered = s;
            continue;
        }
        if (Clock::now() < deadline) continue;
        if (remembered && remembered->state.is(S::Stopped)) {
            result = Failed{status::describe(*remembered)};
        } else {
            // The cast drops fractions: a limit of 1500 ms reads as 1 s.
            result = Failed{fmt::format("no answer from the server within {} s",
                                        std::chrono::duration_cast<std::chrono::seconds>(limit).count())};
        }
        break;
    }
    // `finish` may wait up to 3 s for the exit before it kills, which would delay a cancelled
    // test.
    if (std::holds_alternative<Connected>(result)) {
        (void)session->finish();
    } else {
        (void)session->kill_now();
    }
    session.reset();
    return result;
}

Result<Running> start(StreamConfig config, std::chrono::milliseconds limit) {
    auto [tx, rx] = Channel<Probe>::make();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The lambda is not mutable, so a configuration captured by value would be const and could not
    // be moved into `run`; through the pointer it can.
    auto owned = std::make_shared<StreamConfig>(std::move(config));
    try {
        // Detached at once: the page only polls the channel, and a test whose
        // page closed ends by itself.
        spawn_named("virodada-stream-test", [tx = std::move(tx), owned, limit, cancel] {
            (void)tx.send(run(std::move(*owned), limit, cancel));
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(Error(std::string("start the test: ") + e.code().message()));
    }
    return Running{std::move(rx), std::move(cancel)};
}

std::string text(const Probe& p) {
    if (auto* c = std::get_if<Connected>(&p)) {
        return c->rtt_ms ? fmt::format("Connected ({} ms)", *c->rtt_ms) : std::string("Connected");
    }
    return "Could not stream: " + std::get<Failed>(p).text;
}

}  // namespace virodada::stream::probe
