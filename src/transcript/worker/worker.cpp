/*
 * Runs the transcript worker: one thread that takes commands, keeps the job queue on disk in order
 * and starts transcriptions. Slow work goes to at most one helper thread and one job thread at a
 * time. Helpers only prepare; their results come back through a channel, and the loop thread
 * commits them to the manifests. In each turn the loop handles at most one command, applies
 * finished preparations, then looks at the helper slot and the job slot. No job starts until the
 * scans of the current output folder have been applied.
 */
#include "transcript/worker/worker.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/lines.hpp"
#include "base/thread.hpp"
#include "libs/virodada-transcript-process/running_child.hpp"
#include "recordings/library.hpp"
#include "recordings/organize/rename.hpp"
#include "transcript/jobs/backend.hpp"
#include "transcript/jobs/pipeline.hpp"
#include "transcript/preflight/probe.hpp"
#include "transcript/sidecars.hpp"
#include "transcript/worker/queue.hpp"
#include "transcript/worker/recover.hpp"

namespace virodada::transcript::worker {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the loop waits for a command while work is in flight or pending;
// with none it sleeps until a command or its next look for queued jobs.
constexpr auto kWait = 100ms;
// Renaming over a name the library already holds is refused so.
constexpr std::string_view kNameTaken =
    "A recording named \u201c{}\u201d is already in this folder. Choose another name.";
constexpr std::string_view kRenameBusy =
    "Recording or background work is still active. Try renaming when it finishes.";

namespace prep {
// Prepared on the helper but not yet committed: the job counts as queued only after apply_preps
// has passed this to commit_prepared.
struct Enqueue {
    queue::PreparedEnqueue prepared;
};
struct Retry {
    std::unique_ptr<queue::PreparedRetry> prepared;
};
struct Refused {
    fs::path path;
    std::string message;  // shown after "Could not queue transcript: "
};
// One folder of a recovery. A single recovery helper sends several of these.
struct Scanned {
    recover::FolderScan scan;
};
}  // namespace prep
using Prep = std::variant<prep::Enqueue, prep::Retry, prep::Refused, prep::Scanned>;

// A short-lived thread whose end the loop can see without joining it.
struct Helper {
    std::thread thread;
    // Shared with the thread itself, so the flag stays valid when the loop is destroyed first and
    // the thread is detached.
    std::shared_ptr<std::atomic<bool>> done;
};

// Starts body on a named thread. A failure to start comes back as an error instead of an
// exception, and body is lost with it, so callers must put the work back where they took it from.
template <class F>
Result<Helper> start_helper(std::string name, F body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        // Set however the body ends: a body that throws (reported by the
        // named thread) must not hold its slot for the rest of the run.
        std::thread t = spawn_named(std::move(name), [done, body = std::move(body)]() mutable {
            // Declared before the call so that its destructor runs after body has returned or
            // thrown. Whatever body sends has therefore been sent by the time the flag is seen.
            virodada_transcript_process::FlagOnDrop flag(done);
            body();
        });
        return Helper{std::move(t), done};
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
}

namespace inflight {
// These record what the current helper is working on, so that a repeated command for the same
// recording can be dropped.
struct Enqueue {
    fs::path path;
};
struct Retry {
    fs::path path;
};
struct Recover {};
}  // namespace inflight
using Inflight = std::variant<inflight::Enqueue, inflight::Retry, inflight::Recover>;

// The job being transcribed. dir is canonical, because cancel, rename and recovery compare it with
// canonical folders.
struct Running {
    std::string job_id;
    fs::path dir;
    std::shared_ptr<child::CancelToken> cancel;
    Helper thread;
};

// Serves as the identity of a recording in the enqueue queue: two paths that lead to the same
// first manifest are the same request.
fs::path manifest_of(const fs::path& video) { return manifest::SidecarPaths::for_revision(video, 1).manifest; }

// The state of the worker. Its fields have no lock, since only the loop thread touches them.
// Thread bodies capture copies and shared pointers, never this object; keep it so, because the
// destructor detaches threads that may outlive it.
class Loop {
public:
    Loop(Channel<TranscriptCmd>::Receiver commands, EventSender events,
         std::shared_ptr<const std::atomic<bool>> recording, std::shared_ptr<const Deps> deps)
        : commands_(std::move(commands)), events_(std::move(events)), recording_(std::move(recording)),
          deps_(std::move(deps)) {
        auto [tx, rx] = Channel<Prep>::make();
        prep_tx_ = std::move(tx);
        prep_rx_ = std::move(rx);
    }

    // Does not wait for anything. A std::thread destroyed while still joinable ends the program,
    // so each one is detached first. The running job is asked to defer, the same request a
    // recording makes, and not to cancel, which is what the user's command sends.
    ~Loop() {
        // A retry helper still checking readiness stops early; its result is
        // dropped with the channel. Helpers and the job end on their own.
        pump_cancel_->request(child::StopState::Cancel);
        if (helper_ && helper_->thread.joinable()) helper_->thread.detach();
        if (running_) {
            running_->cancel->request(child::StopState::Defer);
            if (running_->thread.thread.joinable()) running_->thread.thread.detach();
        }
    }

    // Returns on Shutdown or when the senders of the command channel are gone. A timeout is not an
    // end: the turn goes on without a command, and that is how finished helpers and jobs are
    // noticed.
    void run() {
        for (;;) {
            auto got = commands_.recv_for(wait());
            if (got.status == RecvStatus::Disconnected) return;
            if (got.status == RecvStatus::Got) {
                if (std::holds_alternative<cmd::Shutdown>(*got.value)) return;
                handle(std::move(*got.value));
            }
            const Settings settings = deps_->settings();
            // Also true in the first turn, when no folder has been noted yet.
            if (settings.out_dir != watched_dir_) {
                watched_dir_ = settings.out_dir;
                look_for_work_ = true;
            }
            // Scans are applied before deciding whether the library still
            // needs one: the helper may have sent its last scan and ended
            // since the previous look, and deciding first would start the
            // whole recovery again.
            apply_preps(settings);
            // Asks for a recovery when the current folder has not been reconciled and none is
            // wanted or running. The Enqueue default only stands for "not a recovery" when nothing
            // is in flight. If the folder changes during a scan, the old scan does not reconcile
            // the new one, and this asks again once that helper has been cleared.
            if ((!reconciled_ || *reconciled_ != settings.out_dir) && !recover_needed_ &&
                !std::holds_alternative<inflight::Recover>(inflight_.value_or(inflight::Enqueue{}))) {
                recover_needed_ = true;
            }
            // A helper or job that ended in this turn may have sent what the
            // next turn applies: that turn comes soon.
            settling_ = helper_ || running_;
            helper_slot(settings);
            job_slot(settings);
        }
    }

private:
    // Briefly while anything runs, waits or has just ended; otherwise until
    // the next look for jobs queued from outside. Everything else that
    // brings work is a command.
    Clock::duration wait() const {
        // Work that could not be started stays in its queue or flag, so it keeps the loop busy and
        // is tried again about every 100 ms.
        const bool busy = helper_ || running_ || settling_ || recover_needed_ || look_for_work_ ||
                          !enqueue_queue_.empty() || !retry_queue_.empty();
        if (busy) return kWait;
        const auto until_look = last_look_ + kIdleRescan - Clock::now();
        // A look that is due but held back (a take records) is tried again soon.
        return until_look > Clock::duration::zero() ? until_look : Clock::duration(kWait);
    }

    // A null pointer means that nothing records, so jobs are not held back.
    bool recording() const { return recording_ && recording_->load(std::memory_order_acquire); }

    void handle(TranscriptCmd c) {
        // The overload of on is picked by the type of the command, so a new kind of command does
        // not compile until it has one.
        std::visit([&](auto& x) { on(x); }, c);
    }

    void on(cmd::Shutdown&) {}
    // The turn that follows reads the settings again.
    void on(cmd::SettingsChanged&) {}

    // Only notes the request; helper_slot starts the work. A recording already waiting or being
    // prepared is not added twice.
    void on(cmd::Queue& q) {
        const fs::path m = manifest_of(q.path);
        if (auto* e = inflight_ ? std::get_if<inflight::Enqueue>(&*inflight_) : nullptr; e && manifest_of(e->path) == m) {
            return;
        }
        for (const fs::path& p : enqueue_queue_) {
            if (manifest_of(p) == m) return;
        }
        enqueue_queue_.push_back(q.path);
    }

    // Requests are compared by path alone, so a second one for the same recording is dropped while
    // the first waits or is being prepared.
    void on(cmd::Retry& r) {
        for (const auto& [_, p] : retry_queue_) {
            if (p == r.path) return;
        }
        if (auto* e = inflight_ ? std::get_if<inflight::Retry>(&*inflight_) : nullptr; e && e->path == r.path) return;
        retry_queue_.emplace_back(r.job_id, r.path);
    }

    // A running job is stopped through its token, while any other is cancelled in its manifest.
    // The id alone is not enough to recognise the running job: the folder and the file name must
    // match too. For the stem "talk" the path has to end in "talk.mp4".
    void on(cmd::Cancel& c) {
        if (running_ && running_->job_id == c.job_id &&
            running_->dir == canon_dir(recordings::transcript_dir(c.path))) {
            auto stem = identity::stem_of(c.job_id);
            if (stem && c.path.filename() == *stem + ".mp4") {
                running_->cancel->request(child::StopState::Cancel);
                // No look for work is requested here, because job_slot does that when the job's
                // thread has ended.
                return;
            }
        }
        if (auto r = queue::cancel_queued(c.job_id, c.path, events_); !r) {
            events_.send(evt::ActionFailed{c.path, "Cancel failed: " + r.error().to_string()});
        }
        look_for_work_ = true;
    }

    // Runs on the loop thread, so no helper or job can be started while files are being moved. It
    // is refused during a recording, while a helper of any kind exists, when the recording waits
    // to be queued, or when the running job works in its folder.
    void on(cmd::Rename& r) {
        // Worked out before the rename, while the folder is still there to be resolved. The keys
        // in both sets were made from this form.
        const fs::path old_dir = canon_dir(recordings::transcript_dir(r.path));
        bool busy = recording() || helper_.has_value() ||
                    std::find(enqueue_queue_.begin(), enqueue_queue_.end(), r.path) != enqueue_queue_.end() ||
                    (running_ && running_->dir == old_dir);
        if (busy) {
            events_.send(evt::RenameResult{std::string(kRenameBusy), r.path});
            return;
        }
        auto renamed = recordings::rename::rename(r.path, r.name);
        if (!renamed) {
            // A taken name is the user's to change, not a fault of the files.
            std::string said = renamed.error().is_already_exists()
                                   ? fmt::format(kNameTaken, r.name)
                                   : renamed.error().to_string();
            events_.send(evt::RenameResult{std::move(said), r.path});
            return;
        }
        // The jobs of the recording move with it: keyed to the old folder
        // they would no longer count as this worker's.
        const fs::path new_dir = canon_dir(recordings::transcript_dir(*renamed));
        for (KeySet* set : {&owned_, &retried_}) {
            // Changed keys are collected apart and merged after the loop. Inserting into the set
            // while walking it could rehash it and invalidate the iterator.
            KeySet moved;
            for (auto it = set->begin(); it != set->end();) {
                if (it->dir == old_dir) {
                    moved.insert(SessionKey{new_dir, it->job_id});
                    it = set->erase(it);
                } else {
                    ++it;
                }
            }
            set->merge(moved);
        }
        // Closes the gate in job_slot until the folders have been scanned again under the new
        // name.
        reconciled_.reset();
        recover_needed_ = true;
        look_for_work_ = true;
        events_.send(evt::RenameResult{*renamed, r.path});
    }

    // Must give the same key that recover::apply builds from the manifest's folder. If the two
    // differed, the next recovery would not find the job in owned_ and would mark it interrupted
    // while it waits.
    static SessionKey key_for(const fs::path& video, const std::string& job) {
        return SessionKey::make(recordings::transcript_dir(video), job);
    }

    // Commits what the helpers prepared, on the loop thread, so changes to the queue do not race
    // with each other. A failure is reported for its own recording and the rest of the batch goes
    // on.
    void apply_preps(const Settings& settings) {
        std::deque<Prep> batch = prep_rx_.drain();
        if (batch.empty()) return;
        // Enqueues and retries are committed before scans are applied, so owned_ already holds
        // their keys when recovery decides which queued jobs to leave alone. The partition must be
        // stable: it keeps the library folder's scan last among the scans.
        std::stable_partition(batch.begin(), batch.end(),
                              [](const Prep& p) { return !std::holds_alternative<prep::Scanned>(p); });
        std::vector<SessionKey> retried_now;
        for (Prep& p : batch) {
            look_for_work_ = true;
            if (auto* r = std::get_if<prep::Refused>(&p)) {
                linef("virodada: transcript enqueue {}: {}", r->path.string(), r->message);
                events_.send(evt::ActionFailed{r->path, "Could not queue transcript: " + r->message});
            } else if (auto* e = std::get_if<prep::Enqueue>(&p)) {
                auto committed = queue::commit_prepared(e->prepared, *deps_, events_);
                if (!committed) {
                    const std::string text = committed.error().to_string();
                    linef("virodada: transcript enqueue {}: {}", e->prepared.path.string(), text);
                    events_.send(evt::ActionFailed{e->prepared.path, "Could not queue transcript: " + text});
                } else if (*committed) {
                    owned_.insert(key_for(e->prepared.path, **committed));
                }
            } else if (auto* rt = std::get_if<prep::Retry>(&p)) {
                auto committed = queue::commit_retry(*rt->prepared, events_);
                if (!committed) {
                    events_.send(evt::ActionFailed{rt->prepared->path, "Retry failed: " + committed.error().to_string()});
                } else {
                    // A retried job enters both sets: owned_ protects it from recovery, and
                    // retried_ lets job_slot find it by its key.
                    SessionKey k = key_for(rt->prepared->path, *committed);
                    owned_.insert(k);
                    retried_now.push_back(std::move(k));
                }
            } else {
                auto& s = std::get<prep::Scanned>(p).scan;
                std::optional<std::string> running;
                // The running job is named only for its own folder. A job with the same id in
                // another folder is a different one and must not be spared by mistake.
                if (running_ && running_->dir == canon_dir(s.dir)) running = running_->job_id;
                recover::apply(s, running, owned_, events_);
                // Because this scan comes last, the others of the same recovery have been applied
                // by now. A scan of a folder that is no longer the setting does not match, and the
                // gate in job_slot stays closed.
                if (s.dir == settings.out_dir) reconciled_ = s.dir;
            }
        }
        for (SessionKey& k : retried_now) retried_.insert(std::move(k));
    }

    // Clears a finished helper, then starts at most one new one. Recovery goes first, then
    // retries, then new recordings; a later kind waits until the earlier ones have nothing left.
    void helper_slot(const Settings& settings) {
        if (helper_) {
            // Tested before the join, so the loop does not block on a helper that is still
            // working.
            if (!helper_->done->load(std::memory_order_acquire)) return;
            helper_->thread.join();
            helper_.reset();
            inflight_.reset();
        }
        if (recover_needed_) {
            auto tx = prep_tx_;
            fs::path library = settings.out_dir;
            auto h = start_helper("virodada-transcript-enqueue", [tx, library] {
                recover::scan_library(library, [&](recover::FolderScan s) { tx.send(prep::Scanned{std::move(s)}); });
            });
            if (!h) {
                linef("virodada: transcript recover helper: {}; will retry", h.error().to_string());
                return;
            }
            // Cleared only once the helper runs, so a failed start leaves the request standing for
            // the next turn.
            recover_needed_ = false;
            helper_ = std::move(*h);
            inflight_ = inflight::Recover{};
            return;
        }
        if (!retry_queue_.empty()) {
            // Copies the entry, which keeps job and path valid after the pop and lets a failed
            // start put them back.
            auto [job, path] = retry_queue_.front();
            retry_queue_.pop_front();
            auto tx = prep_tx_;
            auto h = start_helper("virodada-transcript-retry", [tx, job, path, transcriber = settings.transcriber_path,
                                                                cancel = pump_cancel_, deps = deps_] {
                auto r = queue::prepare_retry(path, job, transcriber, *cancel, *deps);
                if (r) {
                    tx.send(prep::Retry{std::make_unique<queue::PreparedRetry>(std::move(*r))});
                } else {
                    tx.send(prep::Refused{path, "Retry failed: " + r.error().to_string()});
                }
            });
            if (!h) {
                linef("virodada: retry helper: {}", h.error().to_string());
                // Goes back to the front to keep its place before later requests.
                retry_queue_.emplace_front(job, path);
                return;
            }
            helper_ = std::move(*h);
            inflight_ = inflight::Retry{path};
            return;
        }
        if (!enqueue_queue_.empty()) {
            fs::path path = enqueue_queue_.front();
            enqueue_queue_.pop_front();
            auto tx = prep_tx_;
            auto h = start_helper("virodada-transcript-enqueue", [tx, path] {
                auto r = queue::prepare_enqueue(path);
                if (r) {
                    tx.send(prep::Enqueue{std::move(*r)});
                } else {
                    tx.send(prep::Refused{path, r.error().to_string()});
                }
            });
            if (!h) {
                linef("virodada: transcript enqueue helper: {}; will retry", h.error().to_string());
                enqueue_queue_.push_front(path);
                return;
            }
            helper_ = std::move(*h);
            inflight_ = inflight::Enqueue{path};
        }
    }

    // Clears a finished job, then starts the next one when nothing holds it back. One job runs at
    // a time, and none starts during a recording.
    void job_slot(const Settings& settings) {
        if (running_) {
            // Asked again in each turn for as long as the recording lasts. A running job keeps the
            // loop turning at least every 100 ms, so the request follows the start of a recording
            // quickly.
            if (recording()) running_->cancel->request(child::StopState::Defer);
            if (!running_->thread.done->load(std::memory_order_acquire)) return;
            running_->thread.thread.join();
            running_.reset();
            look_for_work_ = true;
        }
        // Returns with look_for_work_ unchanged, so a look that was due takes place once the
        // recording ends or recovery is finished.
        if (recording() || !reconciled_ || *reconciled_ != settings.out_dir) return;
        const auto now = Clock::now();
        // Without a reason to look, the disk is read only after kIdleRescan has passed since the
        // last look.
        if (!look_for_work_ && now - last_look_ < kIdleRescan) return;
        look_for_work_ = false;
        last_look_ = now;

        std::optional<pipeline::Job> job = queue::take_next(*deps_, cache_);
        if (!job) {
            // Asked only when take_next has nothing. The set has no useful order, so all its keys
            // are compared and the oldest job wins: one created at 500 goes before one created at
            // 900, and equal times are settled by manifest path. Keys stay in the set after their
            // job has run, so finding nothing under one is normal.
            for (const SessionKey& k : retried_) {
                auto found = queue::take_queued(*deps_, k.dir, k.job_id);
                if (!found) continue;
                if (!job || std::pair(found->manifest.created_at_ms, found->manifest_path) <
                                std::pair(job->manifest.created_at_ms, job->manifest_path)) {
                    job = std::move(found);
                }
            }
        }
        if (!job) return;
        auto token = child::CancelToken::make();
        // The id and folder are copied now, because the job is moved into the thread below.
        const std::string job_id = job->manifest.job;
        const fs::path dir = canon_dir(job->manifest_path.has_parent_path() ? job->manifest_path.parent_path()
                                                                            : job->transcript_dir);
        auto t = start_helper("virodada-transcript-job",
                              [job = std::move(*job), deps = deps_, token, events = events_]() mutable {
                                  pipeline::run(std::move(job), *deps, *token, events);
                              });
        if (!t) {
            // The manifest is still queued on disk; a later look takes it.
            look_for_work_ = true;
            return;
        }
        running_ = Running{job_id, dir, token, std::move(*t)};
    }

    Channel<TranscriptCmd>::Receiver commands_;
    EventSender events_;
    std::shared_ptr<const std::atomic<bool>> recording_;
    std::shared_ptr<const Deps> deps_;

    // Kept for the life of the loop; each helper gets its own copy to send with.
    Channel<Prep>::Sender prep_tx_;
    Channel<Prep>::Receiver prep_rx_;
    // Set and cleared together with helper_: it has a value exactly while a helper occupies the
    // slot.
    std::optional<Inflight> inflight_;
    std::deque<fs::path> enqueue_queue_;
    std::deque<std::pair<std::string, fs::path>> retry_queue_;
    // Given to retry helpers only, and requested only when the loop is destroyed.
    std::shared_ptr<child::CancelToken> pump_cancel_ = child::CancelToken::make();
    std::optional<Helper> helper_;
    // Starts true so that what an earlier run left behind is settled before the first job.
    bool recover_needed_ = true;

    std::optional<Running> running_;
    // Jobs queued or retried in this run. Recovery leaves them alone while they are queued; a
    // queued job that is not in here is marked interrupted.
    KeySet owned_;
    // The keys here are also in owned_. A rename has to move them in both sets.
    KeySet retried_;
    // The output folder whose recovery has been applied. Empty, or different from the current
    // setting, it keeps jobs from starting.
    std::optional<fs::path> reconciled_;

    // Looking for queued jobs happens after anything that can change the
    // queue, and otherwise only every kIdleRescan.
    queue::ManifestCache cache_;
    bool look_for_work_ = true;
    bool settling_ = false;
    Clock::time_point last_look_{};
    // The output folder seen in the last turn, kept only to notice a change; it says nothing about
    // whether that folder was recovered.
    std::optional<fs::path> watched_dir_;
};

}  // namespace

// Blocks until the loop ends. Destroying the loop on return is what sends the stop requests and
// lets go of the threads.
void run(Channel<TranscriptCmd>::Receiver commands, EventSender events,
         std::shared_ptr<const std::atomic<bool>> recording, std::shared_ptr<const Deps> deps) {
    Loop loop(std::move(commands), std::move(events), std::move(recording), std::move(deps));
    loop.run();
}

// Starts the worker on a detached thread, so there is nothing to join. The caller ends it by
// sending Shutdown or by dropping the command sender in the handle. If the thread cannot start,
// the caller gets an error and no handle.
Result<Handle> spawn_with(std::shared_ptr<const Deps> deps, std::shared_ptr<const std::atomic<bool>> recording) {
    auto [cmd_tx, cmd_rx] = Channel<TranscriptCmd>::make();
    auto [evt_tx, evt_rx] = Channel<TranscriptEvt>::make();
    try {
        spawn_named("virodada-transcript", [rx = std::move(cmd_rx), tx = std::move(evt_tx), recording = std::move(recording),
                                            deps = std::move(deps)]() mutable {
            run(std::move(rx), std::move(tx), std::move(recording), std::move(deps));
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(Error(e.what()).add_context("transcript thread"));
    }
    return Handle{std::move(cmd_tx), std::move(evt_rx)};
}

std::shared_ptr<const Deps> real_deps(const virodada_transcript_models::Registry& registry) {
    // A copy of the real dependencies, so the readiness check can be replaced before the object is
    // shared as const.
    auto d = std::make_shared<Deps>(*Deps::real(registry));
    NativeSetup native = d->native;
    // Holds its own copy of the native setup, because it is called later from retry helpers, after
    // this function has returned.
    d->ready_for_retry = [native](const std::optional<fs::path>& transcriber,
                                  const child::CancelToken& cancel) -> Result<void> {
        // The probe gets a limit of five seconds and the caller's token, so a worker that is
        // shutting down can stop it early.
        preflight::Readiness r = preflight::probe_with(transcriber, std::chrono::seconds(5), cancel, native);
        if (!std::holds_alternative<preflight::ready::Ready>(r)) {
            return failf("Repair transcription setup before Retry: {}", preflight::line(r));
        }
        // With no transcriber path set, the model store is verified as well. An error from opening
        // or verifying it is returned at once and refuses the retry.
        if (!transcriber) {
            auto store = TRY(backend::store(native));
            TRY(store.verify(cancel.flag()));
        }
        return {};
    };
    return d;
}

}  // namespace virodada::transcript::worker
