/*
 * Moves jobs through their manifests in two steps. The prepare functions take a lease, identify
 * the recording and check readiness without writing a manifest; the commit functions check again
 * what may have changed since, save the manifest and only then send the event, so a failed save
 * announces nothing. take_next scans the library for the oldest queued job through the manifest
 * cache, while take_queued loads one named job directly. Taking a job does not change its
 * manifest, which still says queued when the job is returned.
 */
#include "transcript/worker/queue.hpp"

#include <algorithm>
#include <cstdio>

#include "base/lines.hpp"
#include "base/sys/sys.hpp"
#include "base/utf8.hpp"
#include "recordings/library.hpp"
#include "transcript/placement.hpp"
#include "transcript/sidecars.hpp"
#include "transcript/worker/recover.hpp"

namespace virodada::transcript::worker::queue {

namespace {

using manifest::Status;

bool stopped(const child::CancelToken& t) { return t.state() != child::StopState::Idle; }

// The transcriber path comes from the settings at the moment the job is taken, so a change made
// while the job was queued applies to it.
pipeline::Job make_job(const Deps& deps, const fs::path& video, const fs::path& manifest_path, Manifest m) {
    pipeline::Job job = pipeline::Job::of(std::move(m), video, deps.settings().transcriber_path);
    job.manifest_path = manifest_path;
    return job;
}

// Paths compared component by component, as the library lists them.
bool path_less(const fs::path& a, const fs::path& b) { return a.compare(b) < 0; }

}  // namespace

bool setup_failure(const std::string& code) {
    return code == "unsupported_capability" || code == "runtime_unavailable" || code == "model_missing" ||
           code == "model_corrupt";
}

// The lease is taken before the recording is identified and moves into the result, so it covers
// the time up to the commit. The stem is checked early because the job id and the sidecar names
// are built from it.
Result<PreparedEnqueue> prepare_enqueue(const fs::path& path) {
    auto lease = TRY(recordings::lease(path, false));
    const std::string stem = path.stem().native();
    if (!path.has_stem() || !is_valid_utf8(stem) || !identity::stem_is_safe(stem)) {
        return failf("recording name is not a usable job stem: {}", path.native());
    }
    auto id = TRY(identity::RecordingIdentity::of(path));
    if (auto e = require_sibling_source(path, id)) return std::unexpected(std::move(*e));
    return PreparedEnqueue{path, stem, std::move(id), std::move(lease)};
}

Result<PreparedRetry> prepare_retry(const fs::path& path, const std::string& job_id,
                                    const std::optional<fs::path>& transcriber_path, const child::CancelToken& cancel,
                                    const Deps& deps) {
    auto lease = TRY(recordings::lease(path, false));
    auto [manifest_path, m] = TRY(load_for_job(path, job_id));
    if (manifest::is_active(m.status)) return fail("transcript is already queued or running");
    TRY(identity::RecordingIdentity::verify_unchanged(m.source));
    // Three cases: no failure or a retryable one passes straight through, a setup failure must
    // first pass the readiness check when one is set, and any other failure is refused with its
    // message.
    if (m.failure && !m.failure->retryable) {
        if (!setup_failure(m.failure->code)) {
            return failf("this transcript failure cannot be retried: {}", m.failure->message);
        }
        if (deps.ready_for_retry) TRY(deps.ready_for_retry(transcriber_path, cancel));
    }
    // The readiness check may have taken a while, so a stop requested during it is honoured here,
    // before anything is handed over for commit.
    if (stopped(cancel)) return fail("Retry cancelled");
    return PreparedRetry{std::move(m), path, std::move(manifest_path), std::move(lease)};
}

Result<std::optional<std::string>> commit_prepared(const PreparedEnqueue& p, const Deps& deps,
                                                   const EventSender& events) {
    // Repeats the check from prepare_enqueue, since the files beside the recording may have
    // changed between the two steps.
    if (auto e = require_sibling_source(p.path, p.identity)) return std::unexpected(std::move(*e));
    const fs::path path = manifest::SidecarPaths::for_revision(p.path, 1).manifest;
    const std::string job = identity::job_id(p.stem, p.identity);
    if (!sys::lstat(path)) {
        Manifest m = Manifest::make(job, p.identity);
        m.created_at_ms = m.updated_at_ms = deps.clock();
        // The first attempt starts at the same instant the job is created, so the clock is read
        // once for all three times.
        if (!m.attempts.empty()) m.attempts.back().started_at_ms = m.created_at_ms;
        TRY(m.save(path));
        state(events, m, p.path, "Queued");
        return std::optional<std::string>(job);
    }
    auto existing = load_if_regular(path);
    if (!existing) {
        // Saying nothing here would leave the user waiting for a transcript
        // that never comes.
        return failf("the existing job record {} cannot be read (left in place)", path.native());
    }
    const Manifest& m = *existing;
    // The record counts as this recording's own only if hash, size, path and job id all agree.
    // Enqueuing the same recording twice then returns the existing id and reports its current
    // state; nothing is written and no new attempt begins.
    if (m.source.sha256 == p.identity.sha256 && m.source.size_bytes == p.identity.size_bytes &&
        m.source.path == p.identity.path && job_matches_record(job, m) && m.job == job) {
        std::string detail;
        if (m.status == Status::complete) {
            detail = recover::complete_artifact_note(recordings::transcript_dir(p.path), m).value_or("Ready");
        } else {
            detail = m.failure ? m.failure->message : "Already tracked";
        }
        state(events, m, p.path, std::move(detail));
        return std::optional<std::string>(m.job);
    }
    state(events, m, p.path, "Existing job record is for a different recording");
    return failf(
        "job record {} is for a different recording ({} / {} bytes at {}), not {} / {} bytes at {}; existing sidecars "
        "were left unchanged",
        path.native(), m.source.sha256, m.source.size_bytes, m.source.path.native(), p.identity.sha256,
        p.identity.size_bytes, p.identity.path.native());
}

Result<std::string> commit_retry(const PreparedRetry& p, const EventSender& events) {
    auto st = TRY(sys::lstat(p.manifest_path));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file (left in place)");
    Manifest m = TRY(Manifest::load(p.manifest_path));
    // Compares the whole manifest with the one prepare_retry checked. Any difference, such as
    // another retry committed meanwhile, means those checks no longer describe this record.
    if (!(m == p.manifest)) return fail("transcript changed while checking Retry; try again");
    // Adds in 64 bits and caps the result, so a highest attempt of 4294967295 stays there instead
    // of wrapping to 0.
    const uint64_t next = std::min<uint64_t>(uint64_t(m.highest_attempt()) + 1, UINT32_MAX);
    TRY(m.begin_attempt(uint32_t(next)));
    TRY(m.save(p.manifest_path));
    state(events, m, p.path, "Queued");
    return m.job;
}

Result<void> cancel_queued(const std::string& job_id, const fs::path& path, const EventSender& events) {
    auto [manifest_path, m] = TRY(load_for_job(path, job_id));
    // Reads the status afresh, because the worker may have started the job since the caller last
    // saw it.
    if (m.status != Status::queued) return fail("transcript is no longer queued");
    TRY(m.transition(Status::cancelled));
    TRY(m.save(manifest_path));
    state(events, m, path, "Cancelled");
    return {};
}

std::optional<Manifest> ManifestCache::load(const fs::path& path) {
    auto st = sys::lstat(path);
    if (!st || !S_ISREG(st->st_mode)) {
        entries_.erase(path.native());
        return load_if_regular(path);  // prints why
    }
    // The version is taken before the file is parsed. If the file changes in between, the entry
    // carries the older version and the next load parses it again.
    const Version v{st->st_dev, st->st_ino, st->st_size, int64_t(st->st_mtim.tv_sec) * 1'000'000'000 + st->st_mtim.tv_nsec,
                    int64_t(st->st_ctim.tv_sec) * 1'000'000'000 + st->st_ctim.tv_nsec};
    auto it = entries_.find(path.native());
    if (it != entries_.end() && it->second.version == v) {
        it->second.seen = true;
        return it->second.manifest;
    }
    ++parses_;
    auto m = load_if_regular(path);
    // A failed load is stored too, as an empty manifest, so a broken file is not parsed again
    // until its version changes.
    entries_[path.native()] = Entry{v, m, true};
    return m;
}

// Expects one sweep after each full pass of loads. Entries loaded in that pass stay but lose their
// mark, so a file that has gone is dropped at the end of the next pass.
void ManifestCache::sweep() {
    std::erase_if(entries_, [](const auto& e) { return !e.second.seen; });
    for (auto& [_, e] : entries_) e.seen = false;
}

std::optional<pipeline::Job> take_next(const Deps& deps, ManifestCache& cache) {
    const Settings settings = deps.settings();
    std::vector<fs::path> paths = manifest_paths(recordings::transcript_dirs(settings.out_dir));
    std::sort(paths.begin(), paths.end(), path_less);
    std::optional<std::pair<fs::path, Manifest>> best;
    for (const fs::path& p : paths) {
        auto m = cache.load(p);
        if (!m || m->status != Status::queued) continue;
        // Paths are visited in sorted order and an equal time does not replace the best, so of two
        // jobs created at 100 the one with the smaller path wins.
        if (best && m->created_at_ms >= best->second.created_at_ms) continue;
        // The placement check looks at the recording; only a candidate pays for it.
        if (!record_belongs_on_path(p, *m)) continue;
        // The cache handed out a copy, so moving from it leaves the cached entry intact.
        best.emplace(p, std::move(*m));
    }
    // Runs before the early return, so the cache is trimmed even when no job is queued.
    cache.sweep();
    if (!best) return std::nullopt;
    auto& [path, m] = *best;
    if (!path.has_parent_path()) return std::nullopt;
    auto stem = identity::stem_of(m.job);
    if (!stem) {
        linef("virodada: transcript job {} has no stem", m.job);
        return std::nullopt;
    }
    const fs::path video = recordings::video_for_transcript(path.parent_path(), *stem);
    return make_job(deps, video, path, std::move(m));
}

// Finds the video from the stem inside the job id, then reads the manifest directly instead of
// through the cache. A job that was cancelled or already started since it was named gives none.
std::optional<pipeline::Job> take_queued(const Deps& deps, const fs::path& transcript_folder,
                                         const std::string& job_id) {
    auto stem = identity::stem_of(job_id);
    if (!stem) return std::nullopt;
    const fs::path video = recordings::video_for_transcript(transcript_folder, *stem);
    auto loaded = load_for_job(video, job_id);
    if (!loaded || loaded->second.status != Status::queued) return std::nullopt;
    return make_job(deps, video, loaded->first, std::move(loaded->second));
}

}  // namespace virodada::transcript::worker::queue
