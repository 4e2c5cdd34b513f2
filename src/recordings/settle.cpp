#include "recordings/settle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "base/sys/process_identity.hpp"
#include "native/core/mp4_extent.hpp"
#include "recordings/bundle.hpp"
#include "recordings/recorder.hpp"

namespace virodada::recordings {

namespace {

int64_t ns_of(const struct timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

bool stale(const layout::Index& index, const std::string& video_name) {
    return index.schema == layout::kSchemaCurrent && index.video == video_name &&
           index.state == layout::kStateRecording && who_records(index) == Recorder::gone;
}

// What is at `name` in the bundle now, as `seen` saw it: the video's mark,
// or no video at all and the bundle folder's mark.
bool as_seen(int bundle_fd, const std::string& name, const TakeLook& seen) {
    auto st = sys::stat_at(bundle_fd, name);
    if (!st) {
        if (st.error().os_code() != ENOENT || seen.video) return false;
        auto folder = sys::fstat(bundle_fd);
        return folder && mark_of(*folder) == seen.folder;
    }
    return seen.video && S_ISREG(st->st_mode) && mark_of(*st) == *seen.video;
}

}  // namespace

FileMark mark_of(const struct stat& st) { return {uint64_t(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)}; }

std::optional<FileMark> mark_of(const fs::path& path) {
    auto st = sys::lstat(path);
    if (!st) return std::nullopt;
    return mark_of(*st);
}

// A copy that keeps the times of its source sets them once the file is whole.
bool quiet_long_enough(const FileMark& mark, std::chrono::system_clock::time_point now) {
    const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const int64_t quiet_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kQuietBeforeSettling).count();
    return now_ns - mark.modified_ns >= quiet_ns;
}

Recorder who_records(const layout::Index& index) {
    if (!index.recorder) return Recorder::unnamed;
    const layout::Recorder& r = *index.recorder;
    auto machine = sys::machine_id();
    if (!machine) return Recorder::running;
    if (!names_id(r.machine, *machine)) return Recorder::elsewhere;
    if (r.pid > uint64_t(std::numeric_limits<int>::max())) return Recorder::running;
    auto boot = sys::boot_id();
    if (!boot) return Recorder::running;
    // Another boot's id, hashed or not, is never this one's.
    const std::string& ran_in = names_id(r.boot, *boot) ? *boot : r.boot;
    auto running = sys::still_running({*machine, ran_in, int(r.pid), r.start_ticks});
    if (!running || *running) return Recorder::running;
    return Recorder::gone;
}

Result<Settling> settle_stale_take(const fs::path& video, const TakeLook& seen,
                                   std::chrono::system_clock::time_point now) {
    const Settling left;
    const Settling again{Settling::Outcome::again, {}};
    const std::string name = video.filename().native();
    if (name.empty() || !video.has_parent_path()) return left;
    // Each step from the bundle folder on refuses a symbolic link, so what
    // is written is inside the bundle whatever was swapped in meanwhile.
    int raw = ::open(video.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) return left;
    sys::Fd bundle(raw);
    auto data = sys::open_at(bundle.get(), layout::kDataDirName, O_RDONLY | O_DIRECTORY);
    if (!data) return left;
    auto before = layout::read_index_at(data->get());
    if (!before || !stale(*before, name)) return left;
    if (!as_seen(bundle.get(), name, seen)) return left;
    if (!quiet_long_enough(seen.video ? *seen.video : seen.folder, now)) return again;

    // A missing lock file is no free lease: the take's lease may be on a
    // lock file that was removed or replaced.
    auto lock = sys::open_at(bundle.get(), layout::kLockName, O_RDWR);
    if (!lock) return left;
    auto held = Lease::take(std::move(*lock), true);
    if (!held) return held.error().message() == kBusyMessage ? again : left;

    auto index = layout::read_index_at(data->get());
    if (!index || !stale(*index, name) || index->recorder != before->recorder) return left;
    std::optional<int64_t> end;
    bool finished = false;
    std::optional<uint64_t> bytes;
    if (seen.video) {
        auto file = sys::open_at(bundle.get(), name, O_RDONLY);
        if (!file) return left;
        struct stat st = TRY(sys::fstat(file->get()));
        if (!S_ISREG(st.st_mode) || mark_of(st) != *seen.video) return left;
        bytes = uint64_t(st.st_size);
        if (auto extent = media::read_extent(file->get())) {
            end = extent->video_end_us;
            finished = extent->finished;
        }
    } else if (!as_seen(bundle.get(), name, seen)) {
        return left;
    }
    record_what_the_file_holds(*index, end, finished, bytes);
    TRY(replace_index(data->get(), *index));
    return Settling{Settling::Outcome::settled, index->state};
}

Result<bool> note_found_again(const fs::path& bundle, const std::vector<std::string>& names, bool leased) {
    int raw = ::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) return false;
    sys::Fd folder(raw);
    auto before = layout::read_index(bundle);
    if (!before) return false;
    const bool recording = before->state == layout::kStateRecording;
    if (!leased && recording && who_records(*before) != Recorder::gone) return false;
    std::optional<Lease> held;
    if (!leased) {
        // A take still recording makes its lock file first; one without it
        // may hold a lease on a lock file that was removed.
        auto lock = sys::open_at(folder.get(), layout::kLockName, O_RDWR | (recording ? 0 : O_CREAT), 0600);
        if (!lock) return false;
        auto lease = Lease::take(std::move(*lock), true);
        if (!lease) return false;
        held = std::move(*lease);
    }
    sys::Fd data = before->schema == layout::kSchemaCurrent
                       ? TRY(sys::open_folder_at(folder.get(), std::string(layout::kDataDirName)))
                       : TRY(sys::open_folder_at(folder.get(), "."));
    // Read again under the lease, from the folder held: what is written
    // is what is there now.
    auto index = before->schema == layout::kSchemaCurrent ? layout::read_index_at(data.get()) : layout::read_index(bundle);
    if (!index || index->schema != before->schema) return false;
    if (!leased && index->state == layout::kStateRecording && who_records(*index) != Recorder::gone) return false;
    bool added = false;
    for (const std::string& n : names) {
        if (std::find(index->found_again.begin(), index->found_again.end(), n) != index->found_again.end()) continue;
        index->found_again.push_back(n);
        added = true;
    }
    if (added) TRY(replace_index(data.get(), *index));
    return true;
}

}  // namespace virodada::recordings
