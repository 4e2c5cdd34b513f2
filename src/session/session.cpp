/*
 * Runs takes one after another on a thread of their own and turns failed ones into diagnostics,
 * cleared flags and an event. spawn makes both channels and keeps the caller's ends in the Handle;
 * worker waits for a start and lends its command receiver to take, so controls sent during a take
 * are read there. Quitting and a cancelled countdown travel as errors, told apart by their kind.
 */
#include "session/session.hpp"

#include <cstdio>
#include <system_error>
#include <thread>

#include "base/lines.hpp"
#include "base/thread.hpp"
#include "linux_rt/linux_rt.hpp"

namespace virodada::session {

namespace {

constexpr std::string_view kKindQuit = "quit-requested";
constexpr std::string_view kKindCancelled = "countdown-cancelled";

class SystemClock final : public Clock {
public:
    Instant now() override { return std::chrono::steady_clock::now(); }
    void sleep(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
    Received<Cmd> receive(CmdReceiver& commands, std::chrono::nanoseconds limit) override {
        // kForever is a marker rather than a length, so it is matched exactly and becomes a wait
        // without a limit.
        if (limit == kForever) return commands.recv();
        return commands.recv_for(limit);
    }
};

}  // namespace

// Each update replaces the whole state: an error hides the frame time, and the next update without
// one clears the error.
void CameraReady::update(std::optional<Instant> latest_frame, std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    if (error) {
        value_ = std::move(*error);
    } else {
        value_ = latest_frame;
    }
}

Result<bool> CameraReady::check(Instant now) const {
    std::lock_guard lock(mu_);
    if (const auto* text = std::get_if<std::string>(&value_)) {
        if (text->starts_with("Permission denied")) return fail(std::string(kCameraDenied));
        return fail(*text + ". Choose another camera or turn Camera off.");
    }
    const auto& latest = std::get<std::optional<Instant>>(value_);
    // False means no fresh picture yet, so the caller can ask again; errors are for a camera that
    // reported one.
    if (!latest) return false;
    // A frame exactly kFresh old no longer counts.
    return now - *latest < kFresh;
}

Error quit_requested() { return Error(std::string(kQuitRequested)).with_kind(std::string(kKindQuit)); }
Error countdown_cancelled() { return Error(std::string(kCancelled)).with_kind(std::string(kKindCancelled)); }
bool is_quit_requested(const Error& e) { return e.kind() == kKindQuit; }
bool is_countdown_cancelled(const Error& e) { return e.kind() == kKindCancelled; }

std::shared_ptr<Clock> system_clock() {
    static auto clock = std::make_shared<SystemClock>();
    return clock;
}

// Takes KiB: 1536 gives "1.5 MiB".
std::string mib_text(uint64_t kib) { return fmt::format("{:.1f} MiB", double(kib) / 1024.0); }

void worker(CmdReceiver commands, EvtSender events, std::shared_ptr<Flags> flags, const Environment& env) {
    for (;;) {
        auto received = env.clock->receive(commands, kForever);
        // Anything but a command, such as a closed channel, ends the thread as Quit does.
        if (received.status != RecvStatus::Got) return;
        Cmd command = std::move(*received.value);
        if (std::holds_alternative<cmd::Quit>(command)) return;
        auto* start = std::get_if<cmd::Start>(&command);
        // Controls without a take are dropped.
        if (!start || !start->start) continue;

        diag::Diag diagnostics = env.make_diag();
        diagnostics.fact("session.kind", "gui");
        auto result = take(std::move(*start->start), commands, events, diagnostics, *flags, env);
        if (result) continue;
        const Error& error = result.error();
        const bool quit = is_quit_requested(error);
        diagnostics.set_outcome(quit || is_countdown_cancelled(error) ? "cancelled" : "failed");
        // Cleared before the event is sent, so whoever receives Failed does not find the flags
        // still set by the ended take.
        flags->recording.store(false, std::memory_order_release);
        flags->paused.store(false, std::memory_order_release);
        // A quit sends no event, while a cancelled countdown goes on to send Failed with its own
        // text.
        if (quit) return;
        events.send(evt::Failed{fmt::format("{:#}", error), error.kind() == record::kCutShortKind});
    }
}

Handle spawn(Environment env) {
    auto [cmd_tx, cmd_rx] = Channel<Cmd>::make();
    auto [evt_tx, evt_rx] = Channel<Evt>::make();
    auto flags = std::make_shared<Flags>();
    try {
        // The thread is detached and nobody joins it, so it owns its channel ends and environment
        // and shares the flags.
        spawn_named("virodada-session",
                    [rx = std::move(cmd_rx), tx = std::move(evt_tx), flags, env = std::move(env)]() mutable {
                        worker(std::move(rx), std::move(tx), flags, env);
                    })
            .detach();
    } catch (const std::system_error& e) {
        linef("session thread: {}", e.what());
        std::abort();
    }
    return Handle{std::move(cmd_tx), std::move(evt_rx), flags};
}

}  // namespace virodada::session
