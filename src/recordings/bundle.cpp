#include "recordings/bundle.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <limits>

#include "base/fsio/fsio.hpp"

namespace virodada::recordings {

namespace {

constexpr mode_t kPrivateFolder = 0700;
constexpr mode_t kLockMode = 0600;
constexpr const char* kSubfolders[] = {"transcript", "metadata", "renders"};

// On a full disk there is no room for the new index beside the old one,
// but the old one's own space holds it: rewritten where it is, the index
// still says what the recording holds. A crash in between leaves an index
// the library lists as unreadable, never a recording that is gone.
Result<void> rewrite_in_place(const fs::path& path, std::string_view bytes) {
    sys::Fd fd = TRY(sys::open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st = TRY(sys::fstat(fd.get()));
    if (!S_ISREG(st.st_mode)) return fail("recording index is not a regular file");
    TRY_CTX(sys::write_all(fd.get(), bytes), "rewrite the recording index");
    if (::ftruncate(fd.get(), off_t(bytes.size())) != 0 || ::fsync(fd.get()) != 0) {
        return std::unexpected(Error::from_errno(errno).add_context("rewrite the recording index"));
    }
    return {};
}

Result<void> write_index(const fs::path& video, const layout::Index& index) {
    auto data = layout::data_dir(video);
    if (!data) return fail("recording has no index");
    std::string bytes = TRY(layout::to_json(index));
    const fs::path path = *data / layout::kIndexName;
    auto written = transcript::fsio::write_atomic(path, bytes);
    if (written || written.error().os_code() != ENOSPC) return written;
    // Only into space the file has already: the blocks it holds.
    if (auto st = sys::lstat(path); !st || uint64_t(st->st_blocks) * 512 < bytes.size()) return written;
    return rewrite_in_place(path, bytes);
}

Result<void> mark_failed(const fs::path& video) {
    auto bundle = layout::root(video);
    if (!bundle) return {};
    layout::Index index = TRY(layout::read_index(*bundle));
    if (index.state != layout::kStateRecording) return {};
    index.state = layout::kStateFailed;
    index.video_bytes.reset();
    if (auto st = sys::lstat(video); st && S_ISREG(st->st_mode)) {
        index.video_bytes = static_cast<uint64_t>(st->st_size);
    }
    return write_index(video, index);
}

bool only_names(const fs::path& folder, std::initializer_list<std::string_view> allowed) {
    auto names = sys::read_dir(folder);
    if (!names) return false;
    for (const std::string& n : *names) {
        if (std::find(allowed.begin(), allowed.end(), n) == allowed.end()) return false;
    }
    return true;
}

// A bundle whose take never began holds what `initialize` and the lease
// made and nothing else; anything more (a file the user put there) keeps it.
bool remove_unused_bundle(const fs::path& video) {
    auto bundle = layout::root(video);
    if (!bundle) return false;
    if (auto st = sys::lstat(video); st || st.error().os_code() != ENOENT) return false;
    const fs::path data = *bundle / layout::kDataDirName;
    if (!only_names(*bundle, {layout::kDataDirName, layout::kLockName})) return false;
    if (!only_names(data, {"transcript", "metadata", "renders", layout::kIndexName})) return false;
    for (const char* sub : kSubfolders) {
        if (auto st = sys::lstat(data / sub); st && (!S_ISDIR(st->st_mode) || !only_names(data / sub, {}))) return false;
    }
    std::error_code ec;
    for (const char* sub : kSubfolders) fs::remove(data / sub, ec);
    fs::remove(data / layout::kIndexName, ec);
    fs::remove(data, ec);
    fs::remove(*bundle / layout::kLockName, ec);
    return fs::remove(*bundle, ec) && !ec;
}

}  // namespace

Result<layout::Index> new_index(std::chrono::system_clock::duration since_epoch, int pid,
                                std::string_view video_name) {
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
    return index;
}

Result<void> initialize(const fs::path& bundle, std::string_view video_name) {
    return initialize_at(bundle, video_name, std::chrono::system_clock::now());
}

Result<void> initialize_at(const fs::path& bundle, std::string_view video_name,
                           std::chrono::system_clock::time_point now) {
    const fs::path data = bundle / layout::kDataDirName;
    TRY(sys::mkdir(data, kPrivateFolder));
    for (const char* sub : kSubfolders) TRY(sys::mkdir(data / sub, kPrivateFolder));
    layout::Index index = TRY(new_index(now.time_since_epoch(), sys::current_pid(), video_name));
    std::string bytes = TRY(layout::to_json(index));
    return transcript::fsio::write_new_atomic(data / layout::kIndexName, bytes);
}

Lease::~Lease() {
    if (!fd_.valid()) return;
    (void)sys::flock(fd_.get(), LOCK_UN);
}

Result<std::optional<Lease>> lease(const fs::path& video, bool exclusive) {
    auto bundle = layout::root(video);
    if (!bundle) return std::optional<Lease>{};
    auto opened = sys::open(*bundle / layout::kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, kLockMode);
    // Linux refuses to open a folder for writing before we could look at it.
    if (!opened && opened.error().os_code() == EISDIR) return fail("recording lock is not a regular file");
    sys::Fd fd = TRY(std::move(opened));
    struct stat st = TRY(sys::fstat(fd.get()));
    if (!S_ISREG(st.st_mode)) return fail("recording lock is not a regular file");
    auto locked = sys::flock(fd.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    if (!locked) {
        if (locked.error().would_block()) return fail(std::string(kBusyMessage));
        return std::unexpected(std::move(locked.error()).add_context("lock recording"));
    }
    return std::optional<Lease>(Lease(std::move(fd), exclusive));
}

Result<void> finalized(const fs::path& video, uint64_t seconds, uint32_t nanos) {
    auto bundle = layout::root(video);
    if (!bundle) return {};
    layout::Index index = TRY(layout::read_index(*bundle));
    index.state = layout::kStateComplete;
    const uint64_t sub_ms = nanos / 1'000'000;
    if (seconds > (std::numeric_limits<uint64_t>::max() - sub_ms) / 1000) {
        return fail("out of range integral type conversion attempted");
    }
    index.duration_ms = seconds * 1000 + sub_ms;
    struct stat st = TRY(sys::stat(video));
    index.video_bytes = static_cast<uint64_t>(st.st_size);
    return write_index(video, index);
}

Result<void> settle_abandoned(const fs::path& video, const Lease& held, uint64_t seconds, uint32_t nanos) {
    if (!held.exclusive()) return fail("settling an abandoned take needs its exclusive lease");
    auto bundle = layout::root(video);
    if (!bundle) return {};
    layout::Index index = TRY(layout::read_index(*bundle));
    if (index.state != layout::kStateRecording) return {};
    index.state = layout::kStateFailed;
    index.duration_ms = seconds * 1000 + nanos / 1'000'000;
    struct stat st = TRY(sys::stat(video));
    index.video_bytes = static_cast<uint64_t>(st.st_size);
    return write_index(video, index);
}

UnfinishedTake::~UnfinishedTake() {
    if (!video_) return;
    if (made_bundle_ && remove_unused_bundle(*video_)) return;
    if (auto r = mark_failed(*video_); !r) {
        std::string line = fmt::format("virodada: failed recording metadata: {:#}\n", r.error());
        std::fputs(line.c_str(), stderr);
    }
}

Result<Take> begin_take(const fs::path& video, bool made_bundle) {
    UnfinishedTake unfinished(video, made_bundle);
    auto held = TRY(lease(video, false));
    return Take{video, std::move(unfinished), std::move(held)};
}

}  // namespace virodada::recordings
