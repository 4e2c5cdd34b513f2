/*
 * Carries one persona render from a selection to a published video while another thread watches or
 * cancels it. Manager::start runs execute on a worker thread: it reserves an attempt folder, has
 * the engine write a candidate, has the validator check it and copies it to its final name.
 * Control is the state both sides share; the stages pass its checkpoint, and the final record is
 * saved inside its commit, so a stop cannot land halfway. A record is saved before it is shown in
 * the snapshot. Manager::poll joins the finished thread and hands out the result, which also frees
 * the manager for the next start.
 */
#include "persona/jobs/jobs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/fsio/fsio.hpp"
#include "base/json.hpp"
#include "base/sys/small_file.hpp"
#include "base/sys/sys.hpp"
#include "base/thread.hpp"
#include "libs/virodada-transcript-process/running_child.hpp"
#include "persona/jobs/store.hpp"
#include "recordings/bundle.hpp"
#include "recordings/layout.hpp"
#include "transcript/child/child.hpp"

namespace virodada::persona::jobs {

namespace tp = virodada_transcript_process;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Indexed by the numeric value of Status, so the order must match the enum. The names are stored
// in job records, so renaming one makes existing records unreadable.
constexpr const char* kStatusNames[] = {"queued", "running", "verifying", "complete", "failed", "cancelled",
                                        "interrupted"};
// 1 MiB, which bounds how much is copied between two looks at the stop decision.
constexpr size_t kCopyChunk = 1 << 20;

// Asked only after a failure, so no decided stop means the render failed by itself.
Status status_from(Stop stop) {
    switch (stop) {
    case Stop::None: return Status::Failed;
    case Stop::Cancelled: return Status::Cancelled;
    case Stop::RecordingStarted: return Status::Interrupted;
    }
    return Status::Failed;
}

// Message, progress and status are repeated beside the job because a run that fails before it has
// a job still needs to show them.
void show(SharedSnapshot& snapshot, const Job& job) {
    std::lock_guard lock(snapshot.mu);
    snapshot.value = Snapshot{job, job.message, job.progress, job.status};
}

// The limit counts bytes and is inclusive. An absent text passes, but one that is present must
// hold something other than whitespace.
bool within(const std::optional<std::string>& text, size_t limit) {
    if (!text) return true;
    if (text->size() > limit) return false;
    return text->find_first_not_of(" \t\n\r\f\v") != std::string::npos;
}

Result<void> mkdir_private(const fs::path& path) { return sys::mkdir(path, 0700); }

// Progress as the worker last wrote it, raised into the control.
Result<void> follow_progress(Control& control, const fs::path& folder) {
    fs::path file = folder / kProgressFile;
    // No file yet just means no progress yet. lstat does not follow a symbolic link, so a link is
    // passed over as well.
    auto st = sys::lstat(file);
    if (!st || !S_ISREG(st->st_mode)) return {};
    std::string text = TRY(sys::read_small_file(file, 4096));
    json doc = TRY(virodada::json::parse_strict(text));
    // A stop seen here leaves run_monitored through its TRY, without the wait of a second that its
    // own loop grants.
    TRY(control.checkpoint());
    if (!doc.is_array() || doc.size() != 2 || !doc[0].is_number_unsigned() || !doc[1].is_number_unsigned()) {
        return fail("invalid render progress");
    }
    uint64_t done = doc[0].get<uint64_t>(), total = doc[1].get<uint64_t>();
    if (total == 0 || done > total) return fail("invalid render progress");
    // Scales to 0..949, leaving 950 for verifying and 1000 for complete: [30, 120] gives 30 * 949
    // / 120 = 237. The 128-bit product cannot overflow, whatever 64-bit counts the file holds.
    control.raise_progress(uint16_t((unsigned __int128)done * 949 / total));
    return {};
}

// Copies the candidate into `render.mp4`, a stop point before each chunk.
Result<void> publish(const fs::path& candidate, const fs::path& target, Control& control) {
    return transcript::fsio::write_new_atomic_with(target, [&](transcript::fsio::BufWriter& out) -> Result<void> {
        auto fd = TRY(store::read_regular(candidate));
        std::vector<std::byte> buf(kCopyChunk);
        for (;;) {
            // A 2.5 MiB candidate takes at least three reads with data and one that returns zero,
            // so a stop is looked for at least four times.
            TRY(control.checkpoint());
            size_t n = TRY(sys::read(fd.get(), buf));
            if (n == 0) return {};
            TRY(out.write(std::span<const std::byte>(buf.data(), n)));
        }
    });
}

}  // namespace

std::string_view name(Status s) { return kStatusNames[size_t(s)]; }

// The match is exact, including case. job_from_json turns an unknown name into an error instead of
// falling back to a default.
std::optional<Status> status_named(std::string_view text) {
    for (size_t i = 0; i < std::size(kStatusNames); ++i) {
        if (text == kStatusNames[i]) return Status(i);
    }
    return std::nullopt;
}

// Relies on the enum keeping Complete, Failed, Cancelled and Interrupted after the unfinished
// states. Recovery uses it to find runs that were cut off.
bool is_final(Status s) { return s >= Status::Complete; }

// execute calls this before it creates a folder, so a refused selection leaves no attempt behind.
Result<void> Selection::check() const {
    if (!within(persona_id, 256) || !within(voice_id, 256) || !within(script, 65'536)) {
        return fail("persona selection or script is empty or exceeds the job format limits");
    }
    return {};
}

// Writes the paths as they stand in the job. Callers that store a record pass it through
// store::portable first.
Result<std::string> to_json(const Job& job) {
    ordered_json doc = {
        {"schema", job.schema},
        {"id", job.id},
        {"source", identity_json(job.source)},
        {"selection",
         {{"persona_id", job.selection.persona_id},
          {"voice_id", virodada::json::nullable(job.selection.voice_id)},
          {"script", virodada::json::nullable(job.selection.script)}}},
        {"status", name(job.status)},
        {"progress", job.progress},
        {"message", virodada::json::nullable(job.message)},
        {"output", job.output ? identity_json(*job.output) : ordered_json(nullptr)},
    };
    return virodada::json::dump_pretty(doc);
}

// Checks presence, types and the status name only. Whether the schema is supported, the id fits
// the folder and progress stays within 1000 is decided by store::load.
Result<Job> job_from_json(std::string_view text) {
    json doc = TRY(virodada::json::parse_strict(text));
    if (!doc.is_object()) return fail("persona job record must be an object");
    Job job;
    job.schema = TRY(virodada::json::req_string(doc, "schema"));
    job.id = TRY(virodada::json::req_string(doc, "id"));
    job.source = TRY(identity_from_json(*TRY(virodada::json::field(doc, "source", true))));
    const json* sel = TRY(virodada::json::opt_object(doc, "selection", true));
    if (!sel->is_object()) return fail("`selection` must be an object");
    job.selection.persona_id = TRY(virodada::json::req_string(*sel, "persona_id"));
    job.selection.voice_id = TRY(virodada::json::opt_string(*sel, "voice_id"));
    job.selection.script = TRY(virodada::json::opt_string(*sel, "script"));
    std::string status = TRY(virodada::json::req_string(doc, "status"));
    auto s = status_named(status);
    if (!s) return failf("unknown persona job status `{}`", status);
    job.status = *s;
    uint64_t progress = TRY(virodada::json::req_u64(doc, "progress"));
    // Tested before narrowing, since 65537 would otherwise turn into 1.
    if (progress > 65535) return fail("`progress` is out of range");
    job.progress = uint16_t(progress);
    job.message = TRY(virodada::json::opt_string(doc, "message"));
    if (const json* out = TRY(virodada::json::field(doc, "output", false))) job.output = TRY(identity_from_json(*out));
    return job;
}

// ---- control ----

Result<void> Control::stop_error_locked() const {
    // The caller holds mu_; taking it here again would deadlock, as the mutex is not recursive.
    switch (stop_) {
    case Stop::None: return {};
    case Stop::Cancelled: return fail(kCancelled);
    case Stop::RecordingStarted: return fail(kRecordingStarted);
    }
    return {};
}

// The first decision stays: a recording that ends again does not clear the stop, and an earlier
// cancel is not replaced. Without a flag only a cancel can stop the run, and after publication the
// flag is no longer looked at.
Result<void> Control::checkpoint() {
    std::lock_guard lock(mu_);
    if (stop_ == Stop::None && !published_ && recording_active_ && recording_active_->load()) {
        stop_ = Stop::RecordingStarted;
    }
    return stop_error_locked();
}

// Only notes the decision; the render thread acts on it at its next checkpoint. While commit is
// saving, this waits for the lock and then finds the result published, or cancels if the save
// failed.
void Control::cancel() {
    std::lock_guard lock(mu_);
    if (stop_ == Stop::None && !published_) stop_ = Stop::Cancelled;
}

Stop Control::stop() const {
    std::lock_guard lock(mu_);
    return stop_;
}

void Control::raise_progress(uint16_t value) {
    uint16_t seen = progress_.load();
    // A failed exchange reloads `seen`. Raising 300 to 400 while another thread stores 450
    // retries, sees 450 and leaves it alone.
    while (seen < value && !progress_.compare_exchange_weak(seen, value)) {
    }
}

Result<void> Control::run_monitored(const std::vector<std::string>& command, int log_fd, const fs::path& folder) {
    using namespace std::chrono_literals;
    // A stop that is already decided starts no child at all.
    TRY(checkpoint());
    // The child writes through its own descriptor of the same log file.
    sys::Fd log(::dup(log_fd));
    if (!log.valid()) return fail_errno(errno);
    sys::SpawnOptions options{.in = sys::Stdio::null(),
                              .out = sys::Stdio::null(),
                              .err = sys::Stdio::append(fmt::format("/proc/self/fd/{}", log.get()))};
    auto child = TRY_CTX(tp::RunningChild::spawn(command, options), "start persona render helper");
    for (;;) {
        TRY(follow_progress(*this, folder));
        // The loop goes on after asking for the stop, because the child still has to end and be
        // reaped.
        if (!checkpoint()) child.request_stop();
        child.kill_if_due(1s);
        auto leader = TRY(child.watch_leader());
        if (leader == tp::Leader::running) {
            std::this_thread::sleep_for(25ms);
            continue;
        }
        if (leader == tp::Leader::no_information) return fail("lost ownership of persona render helper");
        // Ends whatever the leader left running in its group. This comes before the reap, because
        // an unreaped leader keeps its process id, and so the group id, from being reused for
        // strangers.
        child.kill_group();
        auto status = TRY_CTX(child.reap_once(), "wait for child process");
        // A stop outranks the exit status, so a child ended by our own signal is reported as
        // stopped and not as a failed helper.
        TRY(checkpoint());
        if (!status.success()) {
            return failf("persona render helper exited with {}", transcript::child::describe(status));
        }
        return {};
    }
}

// ---- one render ----

Result<Job> execute(const fs::path& recording, const Selection& selection, Control& control, SharedSnapshot& snapshot,
                    Engine& engine, Validator& validator) {
    // Errors up to the queued record are returned directly; after it they end up in the job's own
    // record.
    TRY(control.checkpoint());
    auto recording_lease = TRY(recordings::lease(recording, false));
    inputs::TakeInputs take = TRY(inputs::TakeInputs::load(recording));
    TRY(selection.check());
    fs::path attempt;
    Job job;
    // Declared outside the block so that it is held until execute returns, while inputs_lease
    // covers only the setup.
    std::optional<store::Lease> attempt_lease;
    {
        auto inputs_lease = TRY(recordings::lease(take.recording.path, false));
        TRY(store::verify_source(take.recording));
        fs::path root = TRY(store::root_for(take.recording.path));
        if (auto made = mkdir_private(root); !made) {
            // The root is shared by the attempts of a recording, so finding it there is normal.
            // The attempt folder below must be new, and its mkdir fails on an existing one.
            if (!made.error().is_already_exists()) return std::unexpected(std::move(made).error());
        }
        TRY(store::directory(root));
        std::string id = store::attempt_name();
        attempt = root / id;
        TRY_CTX(mkdir_private(attempt), "reserve unique persona attempt");
        // Taken before the record is written: recovery treats an unfinished record whose lock is
        // free as abandoned and would mark this one interrupted.
        attempt_lease = TRY(store::lease(attempt, true));
        if (!attempt_lease) return fail("new persona job unexpectedly locked");

        job.id = id;
        job.source = take.recording;
        job.selection = selection;
        TRY(transcript::fsio::write_new_atomic(attempt / kJobFile, TRY(to_json(store::portable(job)))));

        // The stored inputs name the recording relative to the attempt, as the job record does,
        // while `take` keeps the usable path for the engine.
        inputs::TakeInputs copy = take;
        if (auto rel = recordings::layout::source_path(take.recording.path)) copy.recording.path = fs::path("..") / *rel;
        TRY(transcript::fsio::write_new_atomic(attempt / kInputsFile, TRY(inputs::to_json(copy))));
    }
    show(snapshot, job);

    const fs::path candidate = attempt / kCandidateFile;
    // Errors come back as a value, so the cleanup and the final record below run for every
    // outcome.
    auto body = [&]() -> Result<void> {
        TRY(control.checkpoint());
        job.status = Status::Running;
        TRY(store::save(attempt, job));
        show(snapshot, job);
        TRY(engine.render(take, selection, candidate, control));

        TRY(control.checkpoint());
        TRY(store::private_file(candidate));
        // This hash ties the stages together: it is compared after validation and again with the
        // published copy, so the bytes that were validated are the ones published.
        RecordingIdentity made = TRY(store::identity_regular(candidate));
        if (made.size_bytes == 0) return fail("persona renderer produced an empty file");

        job.status = Status::Verifying;
        job.progress = 950;
        TRY(store::save(attempt, job));
        show(snapshot, job);
        TRY(validator.verify(take, candidate, control));

        TRY(RecordingIdentity::verify_unchanged(made));
        TRY(store::verify_source(take.recording));
        TRY(control.checkpoint());

        const fs::path target = attempt / kRenderFile;
        TRY(publish(candidate, target, control));
        RecordingIdentity published = TRY(store::identity_regular(target));
        if (published.sha256 != made.sha256 || published.size_bytes != made.size_bytes) {
            return fail("render candidate changed during publication");
        }

        // Hashing and copying take time, so the source is compared once more right before the
        // commit.
        TRY(store::verify_source(take.recording));
        TRY(control.checkpoint());
        // Complete is written only under the control's lock. If the save fails, the error reaches
        // the failure path below, which replaces the status and drops the output.
        return control.commit([&]() -> Result<void> {
            job.status = Status::Complete;
            job.progress = 1000;
            job.output = published;
            return store::save(attempt, job);
        });
    };
    Result<void> outcome;
    try {
        outcome = body();
    } catch (...) {
        outcome = fail("persona render provider panicked");
    }
    // Runs after success too, since the candidate has been copied by then. A file that cannot be
    // removed does not change the outcome.
    for (const char* name : kWorkFiles) (void)transcript::fsio::remove_if_exists(attempt / name);

    if (!outcome) {
        // The job holds only stage values while the control holds the child's progress. A render
        // failing at 237 keeps 237, and one failing in validation keeps 950.
        job.progress = std::max(job.progress, control.progress());
        job.status = status_from(control.stop());
        job.message = outcome.error().to_string();
        job.output.reset();
        // If even this save fails, the caller gets that error instead of a job, and the worker
        // body in Manager::start puts it into the snapshot.
        TRY(store::save(attempt, job));
    }
    show(snapshot, job);
    return job;
}

// ---- manager ----

Manager::~Manager() { drop_runner(); }

void Manager::drop_runner() {
    if (!runner_) return;
    // Cancelling comes first, or the join would wait for the whole render instead of its next stop
    // point.
    runner_->control->cancel();
    if (runner_->thread.joinable()) runner_->thread.join();
    runner_.reset();
}

Result<void> Manager::start(const fs::path& recording, Selection selection, Flag recording_active,
                            std::shared_ptr<Engine> engine, std::shared_ptr<Validator> validator) {
    // A finished run counts as active until poll has collected it. runner_ has no lock, so the
    // manager's methods belong on one thread.
    if (runner_) return fail(kAlreadyActive);
    Runner r;
    r.control = std::make_shared<Control>(std::move(recording_active));
    r.snapshot = std::make_shared<SharedSnapshot>();
    r.result = std::make_shared<std::optional<Result<Job>>>();
    r.done = std::make_shared<std::atomic<bool>>(false);
    // The worker holds its own shared pointers and never touches the manager or the Runner, which
    // can therefore be moved into runner_ while the thread is running.
    auto body = [control = r.control, snapshot = r.snapshot, result = r.result, done = r.done, recording,
                 selection = std::move(selection), engine = std::move(engine),
                 validator = std::move(validator)]() mutable {
        Result<Job> out = fail("persona worker panicked");
        try {
            out = execute(recording, selection, *control, *snapshot, *engine, *validator);
        } catch (...) {
        }
        // Covers failures that never reached execute's own final show, where the snapshot would
        // otherwise stay at its last stage.
        if (!out) {
            std::lock_guard lock(snapshot->mu);
            snapshot->value.status = status_from(control->stop());
            snapshot->value.message = out.error().to_string();
        }
        *result = std::move(out);
        // Must come last: poll reads the result without a lock once it sees this flag.
        done->store(true);
    };
    try {
        r.thread = spawn_named("virodada-persona-render", std::move(body));
    } catch (const std::system_error& e) {
        return fail_errno(e.code().value());
    }
    // Stored only after the thread exists, so a failed start leaves the manager free for another
    // try.
    runner_ = std::move(r);
    return {};
}

std::optional<Result<Job>> Manager::poll() {
    if (!runner_ || !runner_->done->load()) return std::nullopt;
    // The worker sets `done` as its last step, so this join is short.
    runner_->thread.join();
    std::optional<Result<Job>> out = std::move(*runner_->result);
    runner_.reset();
    if (!out) return Result<Job>(fail("persona worker panicked"));
    return out;
}

void Manager::cancel() {
    if (runner_) runner_->control->cancel();
}

std::optional<Snapshot> Manager::snapshot() const {
    if (!runner_) return std::nullopt;
    Snapshot s;
    {
        std::lock_guard lock(runner_->snapshot->mu);
        s = runner_->snapshot->value;
    }
    // The worker does not refresh the snapshot while rendering, so the live value comes from the
    // control. Other stages keep their own, or the 950 of verifying would drop back to at most
    // 949.
    if (s.status == Status::Running) s.progress = runner_->control->progress();
    return s;
}

}  // namespace virodada::persona::jobs
