/*
 * Finds transcript jobs whose manifests no longer match reality, corrects those manifests and
 * deletes the leftovers beside them. The work is split in two: scan only reads a folder and
 * records what it saw, while apply changes files and sends events. Time passes between the halves,
 * so apply trusts nothing in a scan without loading the manifest again and comparing its job and
 * update time. apply settles the manifests first and cleans up afterwards, because the cleanup
 * reads their status from disk.
 */
#include "transcript/worker/recover.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "base/fsio/fsio.hpp"
#include "base/lines.hpp"
#include "base/sys/sys.hpp"
#include "base/utf8.hpp"
#include "recordings/library.hpp"
#include "recordings/organize/organize.hpp"
#include "transcript/identity/identity.hpp"
#include "transcript/placement.hpp"

namespace virodada::transcript::worker {

namespace {

using manifest::Manifest;
using manifest::Status;
using queue::kManifestSuffix;

// Both the parser and the cleanup depend on this prefix: a name without it is not taken for a work
// file and can only be handled as a temporary.
constexpr std::string_view kWorkPrefix = ".virodada-transcript-";
constexpr std::string_view kInterrupted = "Interrupted. Retry to run it again.";

// A test of the name alone. Callers still have to check that the entry is a regular file and that
// the record in it belongs on that path.
bool is_manifest_name(std::string_view name) { return name.size() >= 20 && name.ends_with(kManifestSuffix); }

// The attempt id of a work file's name, when it is "<job>-a<n>" with a
// canonical number.
std::optional<std::string> work_attempt(std::string_view name) {
    // For job J, ".virodada-transcript-J-a2.wav" loses its prefix and suffix and yields "J-a2".
    if (!name.starts_with(kWorkPrefix)) return std::nullopt;
    name.remove_prefix(kWorkPrefix.size());
    for (std::string_view suffix : {std::string_view(".wav"), std::string_view(".request.json")}) {
        if (!name.ends_with(suffix)) continue;
        std::string_view attempt = name.substr(0, name.size() - suffix.size());
        // The last "-a" is the separator, because a job id may itself contain "-a".
        const size_t at = attempt.rfind("-a");
        if (at == std::string_view::npos) return std::nullopt;
        std::string_view job = attempt.substr(0, at);
        if (!identity::stem_of(job)) return std::nullopt;
        auto n = identity::attempt_number(attempt);
        // Rebuilding the id from the parsed number and comparing turns away spellings such as
        // "-a02", which would otherwise pass for attempt 2. Attempt 0 is refused as well.
        if (!n || *n == 0 || identity::attempt_id(job, *n) != attempt) return std::nullopt;
        return std::string(attempt);
    }
    return std::nullopt;
}

// The stem of the job a temporary's target belongs to.
std::optional<std::string> artifact_job_stem(std::string_view target) {
    static constexpr std::string_view kSuffixes[] = {".transcript.jsonl", ".txt", ".vtt", ".transcript-job.json",
                                                     ".presentation.json", ".persona-input.json",
                                                     ".persona-clock.json"};
    // The first suffix that matches decides the answer, and a target with none of them belongs to
    // no transcript job.
    for (std::string_view suffix : kSuffixes) {
        if (!target.ends_with(suffix)) continue;
        std::string_view base = target.substr(0, target.size() - suffix.size());
        const size_t r = base.rfind(".r");
        // A revision tail is ".r" followed by digits with no leading zero. "talk.r2.txt" has base
        // "talk.r2" and gives "talk", while "talk.r02.txt" keeps "talk.r02" as its stem. The
        // length test comes first so that a base ending in ".r" is not read past its end.
        if (r != std::string_view::npos && r + 2 < base.size() && base[r + 2] != '0' &&
            std::all_of(base.begin() + long(r) + 2, base.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            std::string_view prefix = base.substr(0, r);
            if (identity::stem_is_safe(prefix)) return std::string(prefix);
        }
        if (identity::stem_is_safe(base)) return std::string(base);
        return std::nullopt;
    }
    return std::nullopt;
}

// Uses lstat, so a symbolic link does not count as regular even when it points at a regular file.
// A failed lstat also answers false.
bool is_regular(const fs::path& p) {
    auto st = sys::lstat(p);
    return st && S_ISREG(st->st_mode);
}

// A failed removal is logged and otherwise ignored, so one stubborn file does not stop the cleanup
// of the rest of the folder.
void remove_temp(const fs::path& p) {
    if (auto r = fsio::remove_if_exists(p); !r) {
        linef("virodada: transcript temp {}: {}", p.string(), r.error().to_string());
    }
}

// The manifest of `stem` in `folder`, when it is a regular file that loads
// and belongs there.
std::optional<Manifest> sibling_manifest(const fs::path& folder, const std::string& stem) {
    const fs::path path = folder / (stem + std::string(kManifestSuffix));
    auto m = queue::load_if_regular(path);
    if (!m || !queue::record_belongs_on_path(path, *m)) return std::nullopt;
    return m;
}

// Sends the state of a job that is not being changed. The note matters only for a complete job,
// where it replaces "Ready"; a failed job without a recorded failure sends an empty detail.
void report(const EventSender& events, const Manifest& m, const std::optional<std::string>& note) {
    std::string detail;
    switch (m.status) {
        case Status::complete: detail = note.value_or("Ready"); break;
        case Status::failed: detail = m.failure ? m.failure->message : std::string(); break;
        case Status::interrupted: detail = kInterrupted; break;
        default: detail = std::string(manifest::status_name(m.status)); break;
    }
    state(events, m, m.source.path, std::move(detail));
}

}  // namespace

// Keys are compared by folder, so the folder goes through canon_dir here. Code that fills in a
// SessionKey directly must pass a folder that has been through it too.
SessionKey SessionKey::make(const fs::path& dir, std::string job_id) { return {canon_dir(dir), std::move(job_id)}; }

// Hashes the native spelling of the folder, so two keys meet in a set only when their folders are
// spelled alike. That is what canon_dir in make is for.
size_t SessionKeyHash::operator()(const SessionKey& k) const {
    return std::hash<std::string>()(k.dir.native()) * 31 + std::hash<std::string>()(k.job_id);
}

namespace recover {

// The check has to come before the join: with std::filesystem, joining an absolute name discards
// the folder, and a name with ".." would lead out of it.
std::optional<fs::path> leaf_in(const fs::path& folder, const std::string& name) {
    if (!identity::stem_is_safe(name)) return std::nullopt;
    return folder / name;
}

// Returns the first problem found. Names and file types are checked before validate_artifacts
// runs, so these two cases get their own message.
std::optional<std::string> complete_artifact_note(const fs::path& folder, const Manifest& m) {
    for (const manifest::Artifact& a : m.artifacts) {
        if (!leaf_in(folder, a.name)) return fmt::format("Transcript files changed: artifact {} is not a file name", a.name);
        if (!is_regular(recordings::transcript_artifact_path(folder, a.name))) {
            return fmt::format("Transcript files changed: artifact {} is not a regular file", a.name);
        }
    }
    if (auto r = m.validate_artifacts(folder); !r) return "Transcript files changed: " + r.error().to_string();
    return std::nullopt;
}

// Changes nothing on disk. A folder that cannot be read gives an empty scan, which apply turns
// into no action at all.
FolderScan scan(const fs::path& folder) {
    FolderScan out{folder, {}, {}};
    auto names = sys::read_dir(folder);
    if (!names) return out;
    for (std::string& n : *names) {
        // Names that are not valid UTF-8 are dropped here, so apply neither reports nor deletes
        // such files.
        if (is_valid_utf8(n)) out.names.push_back(std::move(n));
    }
    std::sort(out.names.begin(), out.names.end());
    for (const std::string& name : out.names) {
        if (!is_manifest_name(name)) continue;
        auto path = leaf_in(folder, name);
        if (!path || !is_regular(*path)) continue;
        auto m = Manifest::load(*path);
        if (!m || !queue::record_belongs_on_path(*path, *m)) continue;
        std::optional<std::string> note;
        // The artifacts are checked here, on the scanning side, and the result travels as the
        // note; apply sends it without repeating the check.
        if (m->status == Status::complete) note = complete_artifact_note(folder, *m);
        // The job id and update time are the fingerprint by which apply notices that a manifest
        // changed after the scan.
        out.seen.push_back(Seen{name, m->job, std::move(note), m->updated_at_ms});
    }
    return out;
}

void scan_library(const fs::path& library, const std::function<void(FolderScan)>& send) {
    // Interrupted organisation is rolled back before the folders are listed, so the scans see the
    // files where the rollback put them. If it fails, the failure is logged and the scan goes on.
    if (auto r = recordings::organize::recover_imports(library); !r) {
        linef("virodada: restore interrupted organization: {}", r.error().to_string());
    }
    const std::vector<fs::path> folders = recordings::transcript_dirs(library);
    // Goes through the list backwards to send the library folder last. The worker takes the
    // arrival of that folder as the sign that recovery is finished.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) send(scan(*it));
}

void apply(const FolderScan& scan, const std::optional<std::string>& running_job, const KeySet& owned,
           const EventSender& events) {
    auto is_running = [&](const std::string& job) { return running_job && *running_job == job; };
    // Work files are named by the run id, which shortens a long stem, so
    // the running job's own are known by rebuilding that name.
    auto is_running_attempt = [&](const std::string& attempt) {
        auto n = identity::attempt_number(attempt);
        return running_job && n && identity::run_id(identity::attempt_id(*running_job, *n)) == attempt;
    };

    // A manifest that was replaced, updated or moved since the scan is skipped. Whoever changed it
    // is responsible for its state now.
    for (const Seen& seen : scan.seen) {
        auto path = leaf_in(scan.dir, seen.name);
        if (!path) continue;
        auto m = queue::load_if_regular(*path);
        if (!m || !queue::record_belongs_on_path(*path, *m) || m->job != seen.job_id ||
            m->updated_at_ms != seen.updated_at_ms || is_running(m->job)) {
            continue;
        }
        if (!manifest::is_active(m->status)) {
            report(events, *m, seen.note);
            continue;
        }
        const SessionKey key = SessionKey::make(fsio::folder_of(*path), m->job);
        // A queued job with an owned key was queued or retried by this worker in this run and is
        // still waiting its turn. Interrupting it would cancel work the user has just asked for.
        if (m->status == Status::queued && owned.contains(key)) continue;
        // Cut off mid-run, or queued by an earlier run: it ends as interrupted
        // and waits for the user's Retry, so a job that brought the program
        // down does not run again at every start.
        auto again = queue::load_if_regular(*path);
        // The manifest is loaded a second time right before it is written, and the conditions are
        // tested again on that copy, which is also the one saved. This narrows the gap in which a
        // change from elsewhere could be overwritten.
        if (!again || again->job != seen.job_id || !manifest::is_active(again->status) ||
            again->updated_at_ms != m->updated_at_ms || is_running(again->job) ||
            !queue::record_belongs_on_path(*path, *again) ||
            (again->status == Status::queued && owned.contains(key))) {
            continue;
        }
        if (!again->transition(Status::interrupted)) continue;
        // The event goes out only after the save succeeded, so listeners are not told of a state
        // that the disk does not hold.
        if (auto saved = again->save(*path); !saved) {
            linef("virodada: transcript manifest {}: {}", path->string(), saved.error().to_string());
            continue;
        }
        state(events, *again, again->source.path, std::string(kInterrupted));
    }

    // Every manifest that cannot be read says so on standard error.
    for (const std::string& name : scan.names) {
        if (!is_manifest_name(name)) continue;
        // The result is thrown away on purpose; the call is made for the message it prints.
        if (auto path = leaf_in(scan.dir, name)) (void)queue::load_if_regular(*path);
    }

    for (const std::string& name : scan.names) {
        auto path = leaf_in(scan.dir, name);
        if (!path) continue;
        if (auto attempt = work_attempt(name)) {
            if (!is_regular(*path)) continue;
            const std::string job = attempt->substr(0, attempt->rfind("-a"));
            // Must come before the manifest lookup. A shortened stem leads to a manifest path that
            // does not exist, and the missing manifest would then count as a reason to delete
            // files the running job is using.
            if (is_running_attempt(*attempt)) continue;
            // Safe to dereference, because work_attempt returns an id only when stem_of accepts
            // its job.
            const std::string stem = *identity::stem_of(job);
            const fs::path mpath = scan.dir / (stem + std::string(kManifestSuffix));
            auto st = sys::lstat(mpath);
            if (!st) {
                // Only a manifest that is certainly absent makes the file an orphan. After another
                // lstat error the manifest may still exist, so the file stays.
                if (st.error().os_code() == ENOENT) remove_temp(*path);
                continue;
            }
            if (!S_ISREG(st->st_mode)) continue;
            auto m = Manifest::load(mpath);
            if (!m || !queue::record_belongs_on_path(mpath, *m) || m->job != job) continue;
            // A job that has ended, or one queued again under a newer
            // attempt, no longer needs the files of this attempt.
            if (!manifest::is_active(m->status) || identity::run_id(m->attempt) != *attempt) remove_temp(*path);
            continue;
        }
        if (name.starts_with(".")) {
            auto pid = fsio::temp_owner_pid(name);
            const size_t at = name.rfind(".tmp-");
            // An index of 0 means there is no target name between the leading dot and the marker.
            if (!pid || at == std::string::npos || at == 0) continue;
            // ".talk.r2.vtt.tmp-" has its marker at index 12, so the 11 characters after the dot
            // give "talk.r2.vtt", and from that the stem "talk".
            auto stem = artifact_job_stem(std::string_view(name).substr(1, at - 1));
            if (!stem || !is_regular(*path)) continue;
            // The file stays while its writer may still be using it: an unknown owner (0), this
            // process, or a process that exists. If the number has been reused by another program,
            // the file simply stays for a later scan.
            if (*pid == 0 || int(*pid) == sys::current_pid() || sys::process_exists(int(*pid))) continue;
            // Without a valid manifest for the stem nothing ties the file to a transcript job, so
            // it is left alone.
            auto m = sibling_manifest(scan.dir, *stem);
            if (!m || is_running(m->job) || identity::stem_of(m->job) != *stem) continue;
            remove_temp(*path);
        }
    }
}

}  // namespace recover
}  // namespace virodada::transcript::worker
