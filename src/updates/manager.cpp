/*
 * Runs checks and downloads on detached one-shot threads and turns their single message into the
 * state the page shows. rx_ is both the receiver and the busy mark: check and download do nothing
 * while it is set, and poll clears it once a message or a closed channel turns up. The workers get
 * copies and shared pointers, not the Manager, so they may outlive it and leave state_ to the
 * thread that calls poll. describe then maps a state to text and at most one button.
 */
#include <system_error>

#include "base/lines.hpp"
#include "base/thread.hpp"
#include "paths/recording/recording_paths.hpp"
#include "updates/updates.hpp"

namespace virodada::updates {

namespace {

// Joins lambdas into one visitor; the using line puts their call operators into one overload set.
// std::visit needs a match for each alternative, so a new state or message without a lambda does
// not compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

std::string error_text(const Error& e) { return e.to_string(true); }

}  // namespace

Manager::Manager() : Manager(Policy::from_build()) {}

// Without a policy, policy_ stays null, which makes check a no-op, and download needs an Available
// that only a check can bring.
Manager::Manager(Result<Policy> policy) {
    remove_stale_downloads();
    if (policy) {
        policy_ = std::make_shared<const Policy>(std::move(*policy));
        state_ = state::Idle{};
    } else {
        state_ = state::Unavailable{};
    }
}

// Looks at rx_ and not at the state, so a check from Available or Downloaded is allowed and
// replaces that state.
void Manager::check() {
    if (!policy_ || rx_) return;
    auto [tx, rx] = virodada::Channel<Message>::make();
    try {
        spawn_named("virodada-update-check", [tx = std::move(tx), policy = policy_] {
            auto verdict = check_release(*policy);
            CheckOutcome outcome;
            if (verdict) {
                // poll dereferences release for Newer, so a verdict other than Current must carry
                // one. On an error, kind keeps its default, Failed.
                outcome.kind = verdict->kind == ManifestVerdict::Current ? CheckOutcome::Current : CheckOutcome::Newer;
                outcome.release = std::move(verdict->release);
            } else {
                outcome.error = error_text(verdict.error());
            }
            (void)tx.send(message::Checked{std::move(outcome)});
        }).detach();
    } catch (const std::system_error&) {
        state_ = state::Failed{"Could not start update check."};
        return;
    }
    // Set only once the thread has started: after a failed start rx_ is still empty and the check
    // can be tried again.
    rx_.emplace(std::move(rx));
    state_ = state::Checking{};
}

void Manager::download() {
    auto* available = std::get_if<state::Available>(&state_);
    if (!available || rx_) return;
    // A copy, because assigning Downloading to state_ below destroys the Available that the
    // pointer refers to.
    Release release = available->release;
    auto [tx, rx] = virodada::Channel<Message>::make();
    auto received = std::make_shared<std::atomic<uint64_t>>(0);
    try {
        spawn_named("virodada-update-download",
                    [tx = std::move(tx), release, received, transport = policy_->transport]() mutable {
                        auto path = download_release(release, transport, received.get());
                        if (path) {
                            (void)tx.send(message::Downloaded{std::move(*path), std::move(release)});
                        } else {
                            (void)tx.send(message::DownloadFailed{error_text(path.error()), std::move(release)});
                        }
                    })
            .detach();
    } catch (const std::system_error&) {
        state_ = state::Failed{"Could not start update download."};
        return;
    }
    rx_.emplace(std::move(rx));
    received_ = std::move(received);
    state_ = state::Downloading{std::move(release), 0};
}

void Manager::poll() {
    if (!rx_) return;
    Received<Message> got = rx_->try_recv();
    if (got.status == RecvStatus::Empty) {
        // Relaxed order is enough: the count is only for display, and the result itself comes
        // through the channel.
        if (auto* d = std::get_if<state::Downloading>(&state_); d && received_) {
            d->received = received_->load(std::memory_order_relaxed);
        }
        return;
    }
    // Dropped before the message is handled, as a worker sends one message at most; from here a
    // new check or download may start.
    rx_.reset();
    received_.reset();
    if (got.status == RecvStatus::Disconnected) {
        state_ = state::Failed{"Update check stopped. Try again."};
        return;
    }
    std::visit(Overloaded{
                   [&](message::Checked& m) {
                       switch (m.outcome.kind) {
                           case CheckOutcome::Current: state_ = state::UpToDate{}; break;
                           case CheckOutcome::Newer:
                               state_ = state::Available{std::move(*m.outcome.release), std::nullopt};
                               break;
                           case CheckOutcome::Failed: state_ = state::Failed{std::move(m.outcome.error)}; break;
                       }
                   },
                   [&](message::Downloaded& m) { state_ = state::Downloaded{std::move(m.release), std::move(m.path)}; },
                   [&](message::DownloadFailed& m) {
                       // Goes back to Available with the release kept, so the user can try the
                       // download again without a new check.
                       state_ = state::Available{std::move(m.release), std::move(m.error)};
                   },
               },
               *got.value);
}

void Manager::show_download() const {
    if (auto* d = std::get_if<state::Downloaded>(&state_)) {
        if (auto opened = paths::open_path(d->path.parent_path()); !opened)
            linef("virodada: cannot show the download: {:#}", opened.error());
    }
}

// States that set no button keep Button::None, so the page offers no action while a worker runs.
Page describe(const State& s) {
    Page page;
    using B = Page::Button;
    auto button = [&](B b, std::string label) {
        page.button = b;
        page.button_label = std::move(label);
    };
    std::visit(Overloaded{
                   [&](const state::Unavailable&) { page.lines = {"This build has no update feed configured."}; },
                   [&](const state::Idle&) { button(B::Check, "Check for updates"); },
                   [&](const state::Checking&) { page.lines = {"Checking for updates\u2026"}; },
                   [&](const state::UpToDate&) {
                       page.lines = {"Virodada is up to date."};
                       button(B::Check, "Check for updates");
                   },
                   [&](const state::Available& a) {
                       page.lines = {fmt::format("Virodada {} is available.", a.release.version)};
                       page.notes_url = a.release.notes_url;
                       if (a.download_error) page.download_error = fmt::format("Download failed: {}", *a.download_error);
                       button(B::Download, "Download verified archive");
                   },
                   [&](const state::Downloading& d) {
                       page.lines = {"Downloading and verifying the update\u2026"};
                       // 25 of 100 bytes give 0.25; the size test avoids a division by zero. The
                       // count rises before the archive is verified, so 1.0 can show while that
                       // still runs.
                       page.progress = d.release.artifact_size
                                           ? double(d.received) / double(d.release.artifact_size)
                                           : 0.0;
                   },
                   [&](const state::Downloaded& d) {
                       page.lines = {fmt::format("Virodada {} verified and saved.", d.release.version),
                                     "Install manually after finishing any recording."};
                       button(B::ShowDownload, "Show verified download");
                   },
                   [&](const state::Failed& f) {
                       page.lines = {fmt::format("Update check failed: {}", f.text)};
                       button(B::Check, "Check for updates");
                   },
               },
               s);
    return page;
}

}  // namespace virodada::updates
