/*
 * Walks the recordings on a background thread and reports what it finds as events, which are
 * carried out elsewhere, so the thread that produces a title does not rename anything itself.
 * Manager::tick starts a run, run_worker sends into the channel, drain hands the events back, and
 * handle turns them into journal operations or a status text. Two atomic flags per run pass
 * between the sides: one asks the worker to stop, the other says it has ended.
 */
#include "naming/manager.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

#include "base/thread.hpp"
#include "naming/rename.hpp"
#include "recordings/library.hpp"
#include "recordings/names.hpp"

namespace virodada::naming {

namespace {

std::string chain(const Error& e) { return fmt::format("{:#}", e); }

Flag fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace

void run_worker(const Channel<Event>::Sender& out, const fs::path& root, const Flag& cancel, bool enabled,
                bool ollama, const inference::Where& where) {
    const std::vector<fs::path> videos = recordings::list(root);
    // The whole library is counted before the second loop acts on it, since a copy may come later
    // in the list. Two videos with the same id give a count of 2, and both are passed over.
    std::map<std::string, int> seen;
    for (const auto& v : videos) {
        if (auto s = state::load(v)) ++seen[s->id];
    }
    for (const auto& v : videos) {
        if (cancel->load()) return;
        auto s = state::load(v);
        if (!s) continue;
        // Copies of one recording are never named or recovered.
        if (seen[s->id] > 1) continue;
        // This comes before the enabled test, so an interrupted rename is reported even with
        // naming switched off.
        if (s->journal) {
            out.send(event::Recover{v});
            continue;
        }
        if (!enabled || s->status != "pending") continue;
        if (recordings::name(v) != s->original) continue;
        auto t = state::transcript(v);
        if (!t) continue;
        // With a minimum of 12, a transcript of 11 words is skipped and one of 12 goes on to the
        // title source.
        if (inference::count_words(t->text) < kMinWords) {
            out.send(event::Skip{v, "Not enough speech for a useful title"});
            continue;
        }
        out.send(event::Status{fmt::format("Naming {} locally\u2026", recordings::name(v))});
        auto titled = inference::generate(t->text, ollama, cancel, where);
        // A result that arrives after cancellation is dropped without a Skip event, so the
        // recording is not marked and a later run can take it up again.
        if (cancel->load()) continue;
        if (titled) {
            out.send(event::Generated{v, t->digest, std::move(titled->title), std::move(titled->model)});
        } else if (inference::is_unavailable(titled.error())) {
            out.send(event::Status{"Automatic naming: " + chain(titled.error())});
        } else {
            out.send(event::Skip{v, "Kept original name: " + chain(titled.error())});
        }
    }
}

Manager::Manager(inference::Where where)
    : where_(std::move(where)),
      next_start_(std::chrono::steady_clock::now()),
      cancel_(fresh_flag()),
      done_(std::make_shared<std::atomic<bool>>(true)) {
    auto [tx, rx] = Channel<Event>::make();
    sender_ = std::move(tx);
    receiver_ = std::move(rx);
}

Manager::~Manager() {
    cancel_->store(true);
    if (worker_ && worker_->joinable()) worker_->join();
}

void Manager::tick(fs::path root, bool enabled, bool ollama, bool idle) {
    // A run that only reports interrupted renames is left to finish while
    // naming is off, so a journal a crash left behind is always recovered.
    if (!idle || (!enabled && worker_enabled_)) cancel_->store(true);
    if (worker_) {
        // A cancelled worker may still be busy; returning here and looking again on the next call
        // keeps join from blocking the caller.
        if (!done_->load()) return;
        worker_->join();
        worker_.reset();
    }
    if (!idle) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_start_) return;
    // The pause runs from start to start and is set before the spawn, so a failed spawn waits it
    // out too.
    next_start_ = now + kRunPause;
    // Each run gets its own flags, so a stop request meant for the previous run cannot end this
    // one.
    cancel_ = fresh_flag();
    done_ = std::make_shared<std::atomic<bool>>(false);
    worker_enabled_ = enabled;
    try {
        worker_ = spawn_named("virodada-titles", [out = sender_, root = std::move(root), cancel = cancel_,
                                                  done = done_, enabled, ollama, where = where_] {
            // The destructor sets the flag after run_worker has returned, so once done is seen,
            // join has almost nothing left to wait for.
            struct Done {
                std::atomic<bool>& flag;
                ~Done() { flag.store(true); }
            } mark{*done};
            run_worker(out, root, cancel, enabled, ollama, where);
        });
    } catch (const std::system_error&) {
        // Tried again after the pause.
        done_->store(true);
    }
}

Handled handle(const Event& e, bool idle, bool naming_on, config::Config& settings, const fs::path& settings_path) {
    Handled h;
    if (auto* g = std::get_if<event::Generated>(&e)) {
        // A title that comes at a bad moment is dropped without touching the journal, so the
        // recording can be titled again later.
        if (!idle || !naming_on) return h;
        auto moved = state::apply(g->path, g->digest, g->title, g->model, settings, settings_path);
        if (moved) {
            h.moved = std::pair{g->path, *moved};
            return h;
        }
        h.status = "Automatic naming: " + chain(moved.error());
        // A title refused at the rename (a newer transcript came in, a name
        // taken) ends automatic naming: the recording keeps its name.
        (void)state::skip(g->path, *h.status);
    } else if (auto* r = std::get_if<event::Recover>(&e)) {
        if (!idle) return h;
        auto back = state::recover(r->path, settings, settings_path);
        if (back) {
            if (*back != r->path) h.moved = std::pair{r->path, *back};
        } else {
            h.status = "Automatic naming: " + chain(back.error());
        }
    } else if (auto* s = std::get_if<event::Skip>(&e)) {
        if (!idle) return h;
        if (state::skip(s->path, s->detail)) h.status = s->detail;
    } else if (auto* st = std::get_if<event::Status>(&e)) {
        h.status = st->text;
    }
    return h;
}

}  // namespace virodada::naming
