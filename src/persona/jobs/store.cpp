/*
 * Keeps render attempts on disk and settles the ones a past run left behind. Attempts sit in a
 * root derived from the recording's canonical path. Inside a bundle the stored record uses
 * relative paths so that the bundle can move; portable writes that form and load turns it back
 * into usable paths. A lock file in each attempt tells a running render from an abandoned one. For
 * each attempt, recover takes that lock, loads the record, corrects its status and only then
 * clears leftovers.
 */
#include "persona/jobs/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/fsio/fsio.hpp"
#include "base/lines.hpp"
#include "recordings/layout.hpp"

namespace virodada::persona::jobs::store {

namespace {

// Keeps names apart when two attempts of this process fall on the same clock reading. It starts
// again at 0 with each process.
std::atomic<uint64_t> g_counter{0};

// Digits come out lowest first and are then reversed: 500 yields "4f1", then "1f4". Zero needs its
// own case, as the loop would leave the text empty.
std::string hex128(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string out;
    while (v) {
        out.push_back("0123456789abcdef"[unsigned(v & 15)]);
        v >>= 4;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// Works on the descriptor, so the mode lands on the file that was opened even if the path has been
// replaced since.
Result<void> chmod_fd(int fd, mode_t mode) {
    if (::fchmod(fd, mode) < 0) return fail_errno(errno);
    return {};
}

}  // namespace

Result<fs::path> root_for(const fs::path& video) {
    std::error_code ec;
    // The video must exist. Resolving links first gives one root for a recording, whichever path
    // leads to it.
    fs::path canonical = fs::canonical(video, ec);
    if (ec) return fail_errno(ec.value());
    if (canonical.filename().empty()) return fail("recording has no filename");
    if (canonical.parent_path().empty()) return fail("recording has no parent");
    if (auto data = recordings::layout::data_dir(canonical)) return *data / "renders";
    // Outside a bundle the root is a hidden sibling: /a/take.mp4 gives
    // /a/.take.mp4.persona-renders.
    return canonical.parent_path() / ("." + canonical.filename().string() + ".persona-renders");
}

std::string attempt_name() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    uint64_t n = g_counter.fetch_add(1);
    // A clock set before 1970 counts as 0 instead of wrapping into a huge value.
    return "render-" + hex128((unsigned __int128)(ns < 0 ? 0 : ns)) + "-" + hex128(n);
}

// Accepts more than attempt_name produces, such as capital letters, but no dot or slash, so the
// name stays a direct child of the root.
bool is_attempt_name(std::string_view name) {
    if (name.size() < 7 || !name.starts_with("render-")) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// Refuses a symbolic link as the last path component. It also resets the folder to owner-only on
// every call, even where the caller drops the descriptor.
Result<sys::Fd> directory(const fs::path& path) {
    auto fd = TRY(sys::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    TRY(chmod_fd(fd.get(), 0700));
    return fd;
}

Result<sys::Fd> read_regular(const fs::path& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the type check below then refuses.
    auto fd = TRY(sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    auto st = TRY(sys::fstat(fd.get()));
    if (!S_ISREG(st.st_mode)) return fail("persona input/output must be a regular file");
    return fd;
}

Result<void> private_file(const fs::path& path) {
    auto fd = TRY(read_regular(path));
    auto st = TRY(sys::fstat(fd.get()));
    // With a second link, the mode change would also reach the file under its other name.
    if (st.st_nlink != 1) return fail("persona job files must not be hard linked");
    return chmod_fd(fd.get(), 0600);
}

Result<RecordingIdentity> identity_regular(const fs::path& path) {
    TRY(read_regular(path));
    return RecordingIdentity::of(path);
}

Result<void> verify_source(const RecordingIdentity& identity) {
    TRY(read_regular(identity.path));
    return RecordingIdentity::verify_unchanged(identity);
}

// Works on a copy, so the running job keeps its full paths. A source outside a bundle is stored
// unchanged, and so is its output.
Job portable(const Job& job) {
    Job copy = job;
    if (auto rel = recordings::layout::source_path(job.source.path)) {
        copy.source.path = fs::path("..") / *rel;
        if (copy.output) copy.output->path = kRenderFile;
    }
    return copy;
}

// The record is replaced as a whole, so a reader finds either the old or the new one.
Result<void> save(const fs::path& attempt, const Job& job) {
    std::string text = TRY(to_json(portable(job)));
    return transcript::fsio::write_atomic(attempt / kJobFile, text);
}

// Works from the folder names alone: the attempt must lie in "renders", directly in the bundle or
// in its data folder. Without a readable index the attempt counts as outside a bundle.
std::optional<fs::path> bundle_video(const fs::path& attempt) {
    fs::path store = attempt.parent_path();
    if (store.filename() != "renders") return std::nullopt;
    fs::path bundle = store.parent_path();
    if (bundle.filename() == recordings::layout::kDataDirName) bundle = bundle.parent_path();
    auto index = recordings::layout::read_index(bundle);
    if (!index) return std::nullopt;
    return bundle / index->video;
}

Lease::~Lease() {
    // A flock belongs to the open file, not to this descriptor, so closing alone would leave it
    // held while a freshly forked child still has a copy.
    if (fd_.valid() && ::flock(fd_.get(), LOCK_UN) < 0) {
        linef("unlock persona job lease: {}", Error::from_errno(errno).to_string());
    }
}

// Has three outcomes: a lease, an empty value when someone else holds the lock, or an error. With
// `create` the lock file must be new; without it, it must already exist.
Result<std::optional<Lease>> lease(const fs::path& attempt, bool create) {
    std::optional<recordings::Lease> recording;
    // Taken before the attempt's lock and kept inside the returned lease, so both are held for the
    // same time.
    if (auto video = bundle_video(attempt)) recording = TRY(recordings::lease(*video, false));
    TRY(directory(attempt));
    int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0);
    auto fd = TRY(sys::open(attempt / kLockFile, flags, 0600));
    auto st = TRY(sys::fstat(fd.get()));
    if (!S_ISREG(st.st_mode)) return fail("persona lease must be a regular file");
    if (st.st_nlink != 1) return fail("persona lease must not be hard linked");
    TRY(chmod_fd(fd.get(), 0600));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) < 0) {
        if (errno == EWOULDBLOCK) return std::optional<Lease>{};
        return fail_errno(errno);
    }
    return std::optional<Lease>(Lease(attempt, std::move(fd), std::move(recording)));
}

Result<Job> load(const fs::path& attempt) {
    auto fd = TRY(read_regular(attempt / kJobFile));
    bool too_large = false;
    // Reading stops at the limit, so an oversized record is refused without being loaded whole.
    std::string text = TRY(sys::read_to_end(fd.get(), kRecordLimit, &too_large));
    if (too_large) return fail("persona job record is oversized");
    Job job = TRY(job_from_json(text));
    if (auto video = bundle_video(attempt)) {
        auto index = TRY(recordings::layout::read_index(video->parent_path()));
        auto rel = recordings::layout::source_path(*video);
        fs::path expected = rel ? fs::path("..") / *rel : fs::path("..");
        bool legacy = index.legacy_origin && job.source.path == *index.legacy_origin;
        // Only the relative form or the bundle's recorded former origin is mapped to the present
        // video. Other source paths stay as written, and recover skips those that do not match.
        if (job.source.path == expected || legacy) {
            job.source.path = *video;
            if (job.output) {
                bool moved = false;
                if (index.legacy_origin) {
                    const fs::path& origin = *index.legacy_origin;
                    // Rebuilds where the render lay before the move: origin /a/take.mp4 and id
                    // render-1-0 give /a/.take.mp4.persona-renders/render-1-0/render.mp4.
                    fs::path old = origin.parent_path() / ("." + origin.filename().string() + ".persona-renders") /
                                   job.id / kRenderFile;
                    moved = job.output->path == old;
                }
                if (job.output->path == fs::path(kRenderFile) || moved) job.output->path = attempt / kRenderFile;
            }
        }
    }
    // The id must equal the folder name, so an attempt that was copied or renamed is refused.
    if (job.schema != kJobSchema || attempt.filename().string() != job.id || job.progress > 1000) {
        return fail("unsupported or misplaced persona job record");
    }
    return job;
}

}  // namespace virodada::persona::jobs::store

namespace virodada::persona::jobs {

namespace {

// The names whose permissions recovery tightens and whose temporaries it may delete. A new file in
// the attempt folder has to be listed here to get either.
constexpr const char* kAttemptFiles[] = {"job.json",          "inputs.json",   "settings.json", "worker-inputs.json",
                                         "worker.log",        "progress.json", "render-report.json",
                                         "render.mp4",        "candidate.mp4", "video.mp4",     "voice.wav",
                                         "microphone.f32"};

void remove_work_files(const fs::path& attempt) {
    for (const char* name : kWorkFiles) (void)transcript::fsio::remove_if_exists(attempt / name);
}

// The hidden temporaries of the attempt's atomic writes (".render.mp4.tmp-…"
// when the publication's copy was cut by a crash). Only called with the
// attempt's lease held, so no writer of this attempt is still running.
void remove_stale_temporaries(const fs::path& attempt) {
    auto names = sys::read_dir(attempt);
    if (!names) return;
    for (const std::string& name : *names) {
        if (!name.starts_with('.') || !transcript::fsio::temp_owner_pid(name)) continue;
        // Cuts the target out of the temporary's name: in ".render.mp4.tmp-7" the suffix starts at
        // 11, so ten characters from index 1 give "render.mp4".
        std::string_view target = std::string_view(name).substr(1, name.rfind(".tmp-") - 1);
        bool ours = std::any_of(std::begin(kAttemptFiles), std::end(kAttemptFiles),
                                [&](const char* f) { return target == f; });
        if (!ours) continue;
        auto st = sys::lstat(attempt / name);
        if (st && S_ISREG(st->st_mode)) (void)transcript::fsio::remove_if_exists(attempt / name);
    }
}

// Missing files are fine, since an attempt can end at any stage. A hard-linked one is an error,
// which ends the whole recovery.
Result<void> check_attempt_files(const fs::path& attempt) {
    for (const char* name : kAttemptFiles) {
        auto st = sys::lstat(attempt / name);
        if (!st) {
            if (st.error().is_not_found()) continue;
            return std::unexpected(std::move(st).error());
        }
        if (S_ISREG(st->st_mode)) TRY(store::private_file(attempt / name));
    }
    return {};
}

// Whether a complete record still stands; an error when a file could not
// be read for a reason that says nothing about its content.
Result<bool> complete_stands(const fs::path& attempt, const Job& job) {
    // The output must be this attempt's own render; a record pointing elsewhere does not stand.
    if (!job.output || job.output->path != attempt / kRenderFile) return false;
    for (const RecordingIdentity* id : {&job.source, &*job.output}) {
        auto fd = store::read_regular(id->path);
        if (!fd) {
            const Error& e = fd.error();
            // These say something definite: the file is gone, is a symbolic link (ELOOP), or was
            // refused without a system error, as when it is not a regular file.
            if (e.is_not_found() || e.os_code() == ELOOP || e.os_code() == 0) return false;
            return std::unexpected(fd.error());
        }
        auto st = TRY(sys::fstat(fd->get()));
        // The size is compared first because it is cheap, while the hash below reads the whole
        // file.
        if (uint64_t(st.st_size) != id->size_bytes) return false;
        auto now = RecordingIdentity::of(id->path);
        if (!now) {
            if (now.error().is_not_found()) return false;
            return std::unexpected(std::move(now).error());
        }
        if (now->sha256 != id->sha256 || now->size_bytes != id->size_bytes) return false;
    }
    return true;
}

}  // namespace

Result<std::vector<Job>> recover(const fs::path& video) {
    auto recording_lease = TRY(recordings::lease(video, false));
    std::error_code ec;
    fs::path canonical = fs::canonical(video, ec);
    if (ec) return fail_errno(ec.value());
    fs::path root = TRY(store::root_for(canonical));
    std::vector<Job> out;
    auto st = sys::lstat(root);
    // No root means nothing was rendered yet. Other lstat errors are left to the directory call
    // below to report.
    if (!st && st.error().is_not_found()) return out;
    TRY(store::directory(root));
    for (const std::string& name : TRY(sys::read_dir(root))) {
        if (!store::is_attempt_name(name)) continue;
        fs::path attempt = root / name;
        auto held = store::lease(attempt, false);
        // A running render holds its lock and is passed over here. Otherwise `held` lasts to the
        // end of this pass, so the changes below are made under the lease.
        if (!held || !*held) continue;
        auto job = store::load(attempt);
        // Records that cannot be read or that belong to another recording are left untouched and
        // unlisted.
        if (!job || job->source.path != canonical) continue;
        TRY(check_attempt_files(attempt));
        // The lock was free, so nobody is working on this attempt any more and an unfinished
        // status can only come from a run that was cut off.
        if (!is_final(job->status)) {
            job->status = Status::Interrupted;
            job->output.reset();
            job->message = store::kInterrupted;
            TRY(store::save(attempt, *job));
        } else if (job->status == Status::Complete) {
            // Only a definite mismatch takes a published result back; a
            // read that failed for another reason leaves it as it is.
            auto stands = complete_stands(attempt, *job);
            if (stands && !*stands) {
                job->status = Status::Failed;
                job->output.reset();
                job->message = store::kChanged;
                TRY(store::save(attempt, *job));
            }
        }
        // Done for final records as well, because a run can be cut off between its commit and its
        // own cleanup.
        remove_work_files(attempt);
        remove_stale_temporaries(attempt);
        out.push_back(std::move(*job));
    }
    // Compares ids as text. That is time order for present-day clocks, whose nanoseconds since
    // 1970 all take sixteen hex digits.
    std::stable_sort(out.begin(), out.end(), [](const Job& a, const Job& b) { return a.id < b.id; });
    return out;
}

}  // namespace virodada::persona::jobs
