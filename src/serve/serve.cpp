#include "serve/serve.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/sys/sys.hpp"
#include "base/thread.hpp"
#include "linux_rt/linux_rt.hpp"
#include "platform/user_desktop/user_desktop.hpp"
#include "portal/portal.hpp"
#include "platform/x11/x11.hpp"
#include "presence/presence.hpp"
#include "remote_inventory/remote_inventory.hpp"
#include "serve/pipeline.hpp"
#include "serve/presence_ui.hpp"

namespace virodada::serve {

namespace {

using namespace std::chrono_literals;

constexpr auto kHeadlessWait = 100ms;

// What the stream worker leaves for the end step.
struct WorkerResult {
    std::optional<Error> error;
    bool panicked = false;
};

}  // namespace

// An ssh login carries no DISPLAY: the desktop this user is signed in to is
// found (DISPLAY, when set, first, with the same cookies) and named in the
// environment, before any thread starts, so the capture and the indicator
// windows all open the same one.
Result<void> reach_desktop() {
    // Inside a Wayland session the X server is XWayland, which sees only the
    // X11 windows: what it would send is mostly black.
    if (portal::capture_path() == portal::CapturePath::Portal) {
        return std::unexpected(needs_grant(user_desktop::wayland_only(user_desktop::Account::current()).message()));
    }
    user_desktop::SystemSources sources;
    auto found = user_desktop::find(sources);
    if (!found) return std::unexpected(needs_grant(found.error().message()));
    for (const std::string& note : found->notes) presence::log_line("virodada: " + note);
    ::setenv("DISPLAY", found->display.c_str(), 1);
    if (found->authority) ::setenv("XAUTHORITY", found->authority->c_str(), 1);
    // The desktop DISPLAY named needs no word; one found elsewhere does.
    if (found->source != user_desktop::kFromDisplay) {
        presence::log_line(
            fmt::format("virodada: sharing the desktop on {} (found in {})", found->display, found->source));
    }
    return {};
}

Result<void> run(const Options& options) {
    TRY(reach_desktop());
    if (auto* list = std::get_if<ListOptions>(&options)) return list_displays(list->grant);
    return run_stream_with_presence(std::get<StreamOptions>(options));
}

Result<void> list_displays(bool grant) {
    // X11 asks nobody: capture is allowed when the display can be captured,
    // so `grant` has no dialog to show.
    (void)grant;
    TRY(capture_allowed());
    // A desktop whose displays cannot be read says why, never an empty list.
    auto listings = remote_inventory::listings_from(TRY_CTX(displays::read(), "list the displays"));
    TRY_CTX(remote_inventory::write_listings(listings, STDOUT_FILENO), "write the display list");
    return {};
}

void run_headless_presence(PresenceChannel::Receiver presence, control::ControlChannel::Receiver control,
                           std::atomic<bool>& stream_done) {
    for (;;) {
        bool any = false;
        for (auto& s : control.drain()) {
            any = true;
            if (std::holds_alternative<control::Stop>(s)) stop_serve().store(true);
        }
        if (any) continue;
        auto got = presence.recv_for(kHeadlessWait);
        if (got.status == RecvStatus::Disconnected) break;
        if (got.status == RecvStatus::Got && std::holds_alternative<StreamEnded>(*got.value)) break;
    }
    stream_done.store(true);
}

Result<void> run_stream_with_presence(const StreamOptions& options) {
    stop_serve().store(false);
    bool paired = control::paired_host_env().has_value();
    presence_ui::Shared shared;
    // A paired host never gets a stream without the indicator.
    if (paired) shared.gate = std::make_shared<PresenceGate>();

    auto [control_tx, control_rx] = control::ControlChannel::make();
    // Ended and joined as this returns (`Reader` does it on every way out).
    auto reader = control::spawn_reader(std::move(control_tx));
    if (!reader) return std::unexpected(std::move(reader).error());

    auto [presence_tx, presence_rx] = PresenceChannel::make();
    auto result = std::make_shared<WorkerResult>();
    std::thread worker;
    try {
        worker = spawn_named("virodada-serve-stream", [options, tx = std::move(presence_tx), gate = shared.gate,
                                                       paired, result]() mutable {
            try {
                Result<void> r = paired ? gate->wait(false) : Result<void>{};
                if (r) r = run_stream_pipeline(options, tx, gate, paired);
                if (!r) result->error = std::move(r).error();
            } catch (...) {
                result->panicked = true;
            }
            tx.send(StreamEnded{});
        });
    } catch (const std::system_error& e) {
        return failf("spawn stream worker: {}", e.what());
    }
    shared.presence->park(std::move(presence_rx));
    shared.control->park(std::move(control_rx));

    Result<void> loop = presence_ui::run_window_loop(shared);
    if (shared.gate) shared.gate->closed.store(true);

    return linux_rt::run_off_main([&]() -> Result<void> {
        auto join = [&]() -> Result<void> {
            worker.join();
            if (result->panicked) return fail("stream worker panicked");
            if (result->error) return std::unexpected(*result->error);
            return {};
        };
        if (!loop) {
            std::string why = loop.error().to_string();
            if (paired) {
                stop_serve().store(true);
                (void)join();
                return failf("{}{}", kNoIndicator, why);
            }
            if (!shared.window_started->load()) {
                presence::log_line("virodada: presence unavailable: " + why);
                auto p = shared.presence->take();
                auto c = shared.control->take();
                if (!p || !c) {
                    // A worker still joinable here would end the program as
                    // this returns.
                    stop_serve().store(true);
                    (void)join();
                    return fail(p ? "presence control channel missing" : "presence stream channel missing");
                }
                run_headless_presence(std::move(*p), std::move(*c), *shared.stream_done);
            } else {
                stop_serve().store(true);
            }
        }
        if (!shared.stream_done->load()) stop_serve().store(true);
        return join();
    });
}

}  // namespace virodada::serve
