#include "recordings/bundle.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <initializer_list>
#include <limits>

#include "base/fsio/fsio.hpp"
#include "base/sys/fd_path.hpp"
#include "base/sys/process_identity.hpp"
#include "native/core/mp4_extent.hpp"
#include "recordings/recorder.hpp"

namespace virodada::recordings {

namespace {

constexpr mode_t kPrivateFolder = 0700;
constexpr mode_t kLockMode = 0600;
constexpr mode_t kIndexMode = 0600;
constexpr const char* kSubfolders[] = {"transcript", "metadata", "renders"};
// Room for the last index of a take, set aside while the disk has it. An
// index is well under a kilobyte; its limit is 64 KiB.
constexpr size_t kReserveBytes = 4096;

Result<void> errno_failure(std::string_view doing) {
    return std::unexpected(Error::from_errno(errno).add_context(std::string(doing)));
}

Result<void> write_and_sync(int fd, std::string_view bytes) {
    TRY(sys::write_all(fd, bytes));
    return sys::fsync(fd);
}

// The reserve, written in its own blocks and renamed over the index. On a
// copy-on-write file system the write may still want new blocks and fail;
// then only the reserve is spoilt, never the index.
Result<void> replace_from_reserve(int data_fd, std::string_view bytes) {
    const std::string reserve(layout::kIndexReserveName);
    int raw = ::openat(data_fd, reserve.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) return errno_failure("open the index's reserve");
    sys::Fd fd(raw);
    struct stat st = TRY(sys::fstat(fd.get()));
    if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) < bytes.size()) return fail("the index's reserve is too small");
    if (::pwrite(fd.get(), bytes.data(), bytes.size(), 0) != ssize_t(bytes.size())) {
        return errno_failure("write the index's reserve");
    }
    if (::ftruncate(fd.get(), off_t(bytes.size())) != 0) return errno_failure("write the index's reserve");
    TRY(sys::fsync(fd.get()));
    const std::string index(layout::kIndexName);
    if (::renameat(data_fd, reserve.c_str(), data_fd, index.c_str()) != 0) return errno_failure("publish the index");
    (void)::fsync(data_fd);
    return {};
}

// The data folder of `bundle`, whose index `index` was read from it,
// reached without following a symbolic link at either step.
Result<sys::Fd> open_data_dir(const fs::path& bundle, const layout::Index& index) {
    sys::Fd folder = TRY(sys::open_folder_at(AT_FDCWD, bundle));
    if (index.schema != layout::kSchemaCurrent) return folder;
    return sys::open_folder_at(folder.get(), std::string(layout::kDataDirName));
}

// The index `index` read from the bundle open as `folder`, finished for a
// video of `video_bytes`.
Result<void> finish_in(int folder, layout::Index index, uint64_t video_bytes, std::string_view state,
                       uint64_t seconds, uint32_t nanos, const layout::Losses& lost = {}) {
    index.state = std::string(state);
    index.sound_gaps = lost.sound_gaps;
    index.dropped_frames = lost.dropped_frames;
    const uint64_t sub_ms = nanos / 1'000'000;
    if (seconds > (std::numeric_limits<uint64_t>::max() - sub_ms) / 1000) {
        return fail("out of range integral type conversion attempted");
    }
    index.duration_ms = seconds * 1000 + sub_ms;
    index.video_bytes = video_bytes;
    // A settled take needs no proof of who recorded it any more.
    index.recorder.reset();
    sys::Fd data = index.schema == layout::kSchemaCurrent
                       ? TRY(sys::open_folder_at(folder, std::string(layout::kDataDirName)))
                       : TRY(sys::open_folder_at(folder, "."));
    TRY(replace_index(data.get(), index));
    // The reserve has served its purpose once the last index is written.
    (void)::unlinkat(data.get(), std::string(layout::kIndexReserveName).c_str(), 0);
    return {};
}

Result<void> finish_as(const fs::path& video, std::string_view state, uint64_t seconds, uint32_t nanos,
                       const layout::Losses& lost = {}) {
    auto bundle = layout::root(video);
    if (!bundle) return {};
    layout::Index index = TRY(layout::read_index(*bundle));
    struct stat st = TRY(sys::stat(video));
    sys::Fd folder = TRY(sys::open_folder_at(AT_FDCWD, *bundle));
    return finish_in(folder.get(), std::move(index), uint64_t(st.st_size), state, seconds, nanos, lost);
}

Result<void> record_ending(const fs::path& video) {
    auto bundle = layout::root(video);
    if (!bundle) return {};
    layout::Index index = TRY(layout::read_index(*bundle));
    if (index.state != layout::kStateRecording) return {};
    std::optional<int64_t> end;
    bool finished = false;
    std::optional<uint64_t> bytes;
    if (auto st = sys::lstat(video); st && S_ISREG(st->st_mode)) {
        bytes = static_cast<uint64_t>(st->st_size);
        if (auto extent = media::read_extent(video)) {
            end = extent->video_end_us;
            finished = extent->finished;
        }
    }
    record_what_the_file_holds(index, end, finished, bytes);
    sys::Fd data = TRY(open_data_dir(*bundle, index));
    return replace_index(data.get(), index);
}

bool only_names(const fs::path& folder, std::initializer_list<std::string_view> allowed) {
    auto names = sys::read_dir(folder);
    if (!names) return false;
    for (const std::string& n : *names) {
        if (std::find(allowed.begin(), allowed.end(), n) == allowed.end()) return false;
    }
    return true;
}

// A bundle whose take kept nothing holds what `initialize`, the lease and
// the reserve made and nothing else; anything more (a file the user put
// there) keeps it. It goes whole, under its exclusive lease, the lock file
// last: nobody else may hold a lease on a bundle that is removed.
bool remove_unused_bundle(const fs::path& video) {
    auto bundle = layout::root(video);
    if (!bundle) return false;
    if (auto st = sys::lstat(video); st || st.error().os_code() != ENOENT) return false;
    const fs::path data = *bundle / layout::kDataDirName;
    if (!only_names(*bundle, {layout::kDataDirName, layout::kLockName})) return false;
    if (!only_names(data, {"transcript", "metadata", "renders", layout::kIndexName, layout::kIndexReserveName})) {
        return false;
    }
    for (const char* sub : kSubfolders) {
        if (auto st = sys::lstat(data / sub); st && (!S_ISDIR(st->st_mode) || !only_names(data / sub, {}))) return false;
    }
    auto held = lease(video, true);
    if (!held || !*held) return false;
    std::error_code ec;
    for (const char* sub : kSubfolders) fs::remove(data / sub, ec);
    fs::remove(data / layout::kIndexReserveName, ec);
    fs::remove(data / layout::kIndexName, ec);
    fs::remove(data, ec);
    fs::remove(*bundle / layout::kLockName, ec);
    held->reset();
    return fs::remove(*bundle, ec) && !ec;
}

// Sets aside the reserve of the index; a disk already too full for it
// leaves the take without one.
void reserve_index_room(const fs::path& video) {
    auto data = layout::data_dir(video);
    if (!data) return;
    const fs::path reserve = *data / layout::kIndexReserveName;
    auto fd = sys::open(reserve, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kIndexMode);
    if (!fd) return;
    const std::string zeros(kReserveBytes, '\0');
    if (!write_and_sync(fd->get(), zeros)) (void)sys::unlink(reserve);
}

}  // namespace

Result<layout::Index> new_index(std::chrono::system_clock::duration since_epoch, int pid,
                                std::string_view video_name, std::optional<layout::Recorder> recorder) {
    using namespace std::chrono;
    if (since_epoch < system_clock::duration::zero()) return fail("system clock is set before the Unix epoch");
    const auto ns = duration_cast<nanoseconds>(since_epoch);
    const auto secs = duration_cast<seconds>(ns);
    layout::Index index;
    index.schema = layout::kSchemaCurrent;
    index.id = fmt::format("rec-{:x}-{:x}", static_cast<uint64_t>(ns.count()), static_cast<unsigned>(pid));
    index.created_at_ms = static_cast<uint64_t>(secs.count()) * 1000 +
                          static_cast<uint64_t>((ns - secs).count()) / 1'000'000;
    index.video = std::string(video_name);
    index.state = layout::kStateRecording;
    index.transcript = ".virodada/transcript";
    index.metadata = ".virodada/metadata";
    index.renders = ".virodada/renders";
    index.recorder = std::move(recorder);
    return index;
}

std::optional<layout::Recorder> this_recorder() {
    auto me = sys::this_process();
    if (!me) return std::nullopt;
    auto machine = app_specific_id(me->machine);
    auto boot = app_specific_id(me->boot);
    if (!machine || !boot) return std::nullopt;
    return layout::Recorder{std::move(*machine), std::move(*boot), uint64_t(me->pid), me->start_ticks};
}

Result<void> initialize(const fs::path& bundle, std::string_view video_name) {
    return initialize_at(bundle, video_name, std::chrono::system_clock::now());
}

Result<void> initialize_at(const fs::path& bundle, std::string_view video_name,
                           std::chrono::system_clock::time_point now) {
    const fs::path data = bundle / layout::kDataDirName;
    TRY(sys::mkdir(data, kPrivateFolder));
    for (const char* sub : kSubfolders) TRY(sys::mkdir(data / sub, kPrivateFolder));
    layout::Index index =
        TRY(new_index(now.time_since_epoch(), sys::current_pid(), video_name, this_recorder()));
    std::string bytes = TRY(layout::to_json(index));
    return transcript::fsio::write_new_atomic(data / layout::kIndexName, bytes);
}

Lease::~Lease() {
    if (!fd_.valid()) return;
    (void)sys::flock(fd_.get(), LOCK_UN);
}

Result<Lease> Lease::take(sys::Fd fd, bool exclusive) {
    struct stat st = TRY(sys::fstat(fd.get()));
    if (!S_ISREG(st.st_mode)) return fail("recording lock is not a regular file");
    auto locked = sys::flock(fd.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    if (!locked) {
        if (locked.error().would_block()) return fail(std::string(kBusyMessage));
        return std::unexpected(std::move(locked.error()).add_context("lock recording"));
    }
    return Lease(std::move(fd), exclusive);
}

Result<std::optional<Lease>> lease(const fs::path& video, bool exclusive) {
    auto bundle = layout::root(video);
    if (!bundle) return std::optional<Lease>{};
    auto opened = sys::open(*bundle / layout::kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, kLockMode);
    // Linux refuses to open a folder for writing before we could look at it.
    if (!opened && opened.error().os_code() == EISDIR) return fail("recording lock is not a regular file");
    sys::Fd fd = TRY(std::move(opened));
    return std::optional<Lease>(TRY(Lease::take(std::move(fd), exclusive)));
}

Result<void> finalized(const fs::path& video, uint64_t seconds, uint32_t nanos) {
    return finish_as(video, layout::kStateComplete, seconds, nanos);
}

Result<void> cut_short(const fs::path& video, uint64_t seconds, uint32_t nanos) {
    return finish_as(video, layout::kStateCutShort, seconds, nanos);
}

void record_what_the_file_holds(layout::Index& index, std::optional<int64_t> video_end_us, bool finished,
                                std::optional<uint64_t> video_bytes) {
    index.video_bytes = video_bytes;
    index.recorder.reset();
    if (video_end_us && *video_end_us > 0) {
        index.state = std::string(finished ? layout::kStateComplete : layout::kStateCutShort);
        index.duration_ms = uint64_t(*video_end_us) / 1000;
    } else {
        index.state = std::string(layout::kStateFailed);
        index.duration_ms.reset();
    }
}

Result<void> replace_index(int data_fd, const layout::Index& index) {
    const std::string bytes = TRY(layout::to_json(index));
    const std::string name(layout::kIndexName);
    // The shared temporary's name, which leftover clean-ups know by its owner.
    const std::string temp = TRY(transcript::fsio::temp_path(fs::path(name))).filename().string();
    auto written = [&]() -> Result<void> {
        int raw = ::openat(data_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kIndexMode);
        if (raw < 0) return errno_failure("create the new index");
        sys::Fd fd(raw);
        TRY(write_and_sync(fd.get(), bytes));
        if (::renameat(data_fd, temp.c_str(), data_fd, name.c_str()) != 0) return errno_failure("publish the index");
        (void)::fsync(data_fd);
        return {};
    }();
    if (written) return {};
    (void)::unlinkat(data_fd, temp.c_str(), 0);
    if (written.error().os_code() != ENOSPC && written.error().os_code() != EDQUOT) return written;
    if (auto reserved = replace_from_reserve(data_fd, bytes); !reserved) {
        return std::unexpected(
            Error(fmt::format("the disk is full, so the recording's index was left as it was ({:#}; {:#})",
                              written.error(), reserved.error())));
    }
    return {};
}

std::optional<fs::path> UnfinishedTake::bundle_now() const {
    if (!video_) return std::nullopt;
    if (!folder_.valid()) return layout::root(*video_);
    auto here = sys::path_now(folder_.get(), video_->parent_path());
    if (!here) return std::nullopt;
    return *here;
}

fs::path UnfinishedTake::video_now() const {
    if (!video_) return {};
    if (!folder_.valid()) return *video_;
    auto bundle = bundle_now();
    return bundle ? *bundle / video_->filename() : fs::path();
}

UnfinishedTake::~UnfinishedTake() {
    if (!video_ || done_) return;
    const fs::path video = video_now();
    if (video.empty()) return;
    if (made_bundle_ && remove_unused_bundle(video)) return;
    if (auto r = record_ending(video); !r) {
        std::string line = fmt::format("virodada: failed recording metadata: {:#}\n", r.error());
        std::fputs(line.c_str(), stderr);
    }
}

namespace {

// A name the index may give a bundle's video.
bool nameable(const std::string& name) {
    return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos && name.ends_with(".mp4");
}

// The name in the bundle open as `folder` that holds the take's own file
// (`file`), looked for at `video`'s name and at the name the take was made
// at, with what it holds; none when the bundle holds the take under
// neither. A take whose file is not known is found nowhere: what has its
// name may be anyone's, so it is never taken for the take by its name.
std::optional<std::pair<std::string, struct stat>> take_in(int folder, const std::string& made, const fs::path& video,
                                                           const std::optional<sys::FileId>& file) {
    if (!file) return std::nullopt;
    for (const std::string& name : {video.filename().string(), made}) {
        if (!nameable(name)) continue;
        auto st = sys::stat_at(folder, name);
        if (st && S_ISREG(st->st_mode) && sys::same_file(*st, *file)) return std::pair{name, *st};
    }
    return std::nullopt;
}

Result<sys::Fd> data_folder(int folder, const layout::Index& index) {
    return index.schema == layout::kSchemaCurrent ? sys::open_folder_at(folder, std::string(layout::kDataDirName))
                                                  : sys::open_folder_at(folder, ".");
}

}  // namespace

Result<void> name_the_take(Take& take, const fs::path& video, const std::optional<sys::FileId>& file) {
    if (!take.unfinished.holds_folder()) return {};
    auto bundle = take.unfinished.bundle_now();
    if (!bundle) return {};
    const int folder = take.unfinished.folder();
    layout::Index index = TRY(layout::read_index(*bundle));
    const std::string made = take.video.filename().native();
    if (index.video != made) return {};
    auto found = take_in(folder, made, video, file);
    if (!found || found->first == index.video) return {};
    index.video = found->first;
    sys::Fd data = TRY(data_folder(folder, index));
    return replace_index(data.get(), index);
}

Result<void> finish_take(Take& take, const fs::path& video, const std::optional<sys::FileId>& file,
                         std::string_view state, uint64_t seconds, uint32_t nanos, const layout::Losses& lost) {
    if (!take.unfinished.holds_folder()) {
        take.unfinished.done();
        return finish_as(video, state, seconds, nanos, lost);
    }
    auto bundle = take.unfinished.bundle_now();
    take.unfinished.done();
    if (!bundle) return fail("the recording's folder was removed or moved to another file system during the take");
    const int folder = take.unfinished.folder();
    layout::Index index = TRY(layout::read_index(*bundle));
    const std::string made = take.video.filename().native();
    // The take's own name, or the one it has now in the bundle (an earlier
    // `name_the_take`).
    if (index.video != made && !take_in(folder, index.video, *bundle / index.video, file)) {
        return fail("the recording's index names another video");
    }
    auto found = take_in(folder, index.video, video, file);
    if (!found) found = take_in(folder, made, video, file);
    if (!found) {
        if (index.state != layout::kStateRecording) return {};
        record_what_the_file_holds(index, std::nullopt, false, std::nullopt);
        sys::Fd data = TRY(data_folder(folder, index));
        return replace_index(data.get(), index);
    }
    // Named where it is now in its bundle: never another file at its old name.
    index.video = found->first;
    return finish_in(folder, std::move(index), uint64_t(found->second.st_size), state, seconds, nanos, lost);
}

Result<Take> begin_take(const fs::path& video, bool made_bundle) {
    // The bundle is followed by its folder from now on, not by its path.
    sys::Fd folder;
    if (auto bundle = layout::root(video)) {
        if (auto opened = sys::open_folder_at(AT_FDCWD, *bundle)) folder = std::move(*opened);
    }
    UnfinishedTake unfinished(video, made_bundle, std::move(folder));
    auto held = TRY(lease(video, false));
    reserve_index_room(video);
    return Take{video, std::move(unfinished), std::move(held)};
}

}  // namespace virodada::recordings
