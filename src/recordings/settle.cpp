#include "recordings/settle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/sys/process_identity.hpp"
#include "native/core/mp4_extent.hpp"
#include "recordings/bundle.hpp"

namespace virodada::recordings {

namespace {

int64_t ns_of(const struct timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileMark mark(const struct stat& st) {
    return {uint64_t(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

Result<sys::Fd> open_at(int at, const std::string& name, int flags) {
    int fd = ::openat(at, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::from_errno(errno).add_context(fmt::format("open {}", name)));
    return sys::Fd(fd);
}

// The index in the data folder, read through its descriptor.
Result<layout::Index> index_at(int data_fd) {
    sys::Fd fd = TRY(open_at(data_fd, std::string(layout::kIndexName), O_RDONLY));
    struct stat st = TRY(sys::fstat(fd.get()));
    if (!S_ISREG(st.st_mode)) return fail("recording index is not a regular file");
    bool over = false;
    std::string bytes = TRY(sys::read_to_end(fd.get(), layout::kIndexLimit, &over));
    if (over) return fail("recording index is too large");
    return layout::from_json(bytes);
}

// Its contents have not changed for a while. A copy that keeps the times
// of its source sets them once the file is whole.
bool quiet(const FileMark& m, std::chrono::system_clock::time_point now) {
    const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const int64_t quiet_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kQuietBeforeSettling).count();
    return now_ns - m.modified_ns >= quiet_ns;
}

bool stale(const layout::Index& index, const std::string& video_name) {
    return index.schema == layout::kSchemaCurrent && index.video == video_name &&
           index.state == layout::kStateRecording && who_records(index) == Recorder::gone;
}

}  // namespace

std::optional<FileMark> mark_of(const fs::path& path) {
    auto st = sys::lstat(path);
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
    return mark(*st);
}

Recorder who_records(const layout::Index& index) {
    if (!index.recorder) return Recorder::unnamed;
    const layout::Recorder& r = *index.recorder;
    auto machine = sys::machine_id();
    if (!machine) return Recorder::running;
    if (r.machine != *machine) return Recorder::elsewhere;
    if (r.pid > uint64_t(std::numeric_limits<int>::max())) return Recorder::running;
    auto running = sys::still_running({r.machine, r.boot, int(r.pid), r.start_ticks});
    if (!running || *running) return Recorder::running;
    return Recorder::gone;
}

Result<std::optional<std::string>> settle_stale_take(const fs::path& video, const FileMark& seen,
                                                     std::chrono::system_clock::time_point now) {
    const std::optional<std::string> left;
    const std::string name = video.filename().native();
    if (name.empty() || !video.has_parent_path()) return left;
    // Each step from the bundle folder on refuses a symbolic link, so what
    // is written is inside the bundle whatever was swapped in meanwhile.
    int raw = ::open(video.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) return left;
    sys::Fd bundle(raw);
    auto data = open_at(bundle.get(), std::string(layout::kDataDirName), O_RDONLY | O_DIRECTORY);
    if (!data) return left;
    auto before = index_at(data->get());
    if (!before || !stale(*before, name)) return left;
    auto now_seen = mark_of(video);
    if (!now_seen || *now_seen != seen || !quiet(*now_seen, now)) return left;

    // A missing lock file is no free lease: the take's lease may be on a
    // lock file that was removed or replaced.
    auto lock = open_at(bundle.get(), std::string(layout::kLockName), O_RDWR);
    if (!lock) return left;
    auto held = Lease::take(std::move(*lock), true);
    if (!held) return left;

    auto index = index_at(data->get());
    if (!index || !stale(*index, name) || index->recorder != before->recorder) return left;
    auto file = open_at(bundle.get(), name, O_RDONLY);
    if (!file) return left;
    struct stat st = TRY(sys::fstat(file->get()));
    if (!S_ISREG(st.st_mode) || mark(st) != seen) return left;
    std::optional<int64_t> end;
    bool finished = false;
    if (auto extent = media::read_extent(file->get())) {
        end = extent->video_end_us;
        finished = extent->finished;
    }
    record_what_the_file_holds(*index, end, finished, uint64_t(st.st_size));
    TRY(replace_index(data->get(), *index));
    return std::optional<std::string>(index->state);
}

}  // namespace virodada::recordings
