/*
 * Answers how much of a recording can be played, and remembers the answers. A read checks that the
 * descriptor is a regular file, lets walk_mp4 fetch bytes through pread, and turns the walk's
 * outcome into an extent or an error. ExtentCache keeps the walk itself, most refusals included,
 * and builds the answer anew on a hit. One mutex guards its map and counters, and it is not held
 * while a file is walked.
 */
#include "native/core/mp4_extent.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/sys/sys.hpp"

namespace virodada::media {

namespace {

Mp4Walk walk_file(int fd, const struct stat& st) {
    return walk_mp4(uint64_t(st.st_size), [fd](uint64_t at, unsigned char* out, size_t n) -> int64_t {
        for (;;) {
            // pread leaves the descriptor's own offset alone, so the caller's position survives
            // the walk. A read cut off by a signal is tried again; other errors go back as a
            // negated errno.
            const ssize_t got = ::pread(fd, out, n, off_t(at));
            if (got >= 0) return got;
            if (errno != EINTR) return -errno;
        }
    });
}

Result<Mp4Extent> answer(const Mp4Walk& walk) {
    switch (walk.refusal) {
    case Mp4Refusal::None:
        return walk.extent;
    case Mp4Refusal::ReadFailed:
        return std::unexpected(Error::from_errno(walk.error).add_context("read the recording"));
    case Mp4Refusal::NoMovieHeader:
        return std::unexpected(
            Error("the recording has no complete movie header").with_kind(std::string(kNoMovieHeader)));
    case Mp4Refusal::LongerThanATake:
        return std::unexpected(
            Error("the recording claims to play longer than any take").with_kind(std::string(kLongerThanATake)));
    case Mp4Refusal::HeaderTooLarge:
        return fail("the recording's header is too large to read");
    case Mp4Refusal::EndsInsideHeader:
        return fail("the recording ended inside its header");
    case Mp4Refusal::TooManyBoxes:
        return std::unexpected(
            Error("the recording has more boxes than a take of a year holds").with_kind(std::string(kPastAnyTake)));
    case Mp4Refusal::TooMuchToRead:
        return std::unexpected(Error("the recording's headers are larger than those of a take of a year")
                                   .with_kind(std::string(kPastAnyTake)));
    }
    // The switch has no default label, so a compiler can warn when a new refusal is not handled;
    // this line catches a value outside the cases.
    return fail("the recording could not be read");
}

Result<struct stat> regular_file(int fd) {
    const struct stat st = TRY(sys::fstat(fd));
    if (!S_ISREG(st.st_mode)) return fail("the recording is not a regular file");
    return st;
}

Result<sys::Fd> open_video(const std::filesystem::path& path) {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, and regular_file then
    // turns it away.
    return sys::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

int64_t ns_of(const struct timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

Result<Mp4Extent> read_extent(int fd) {
    const struct stat st = TRY(regular_file(fd));
    return answer(walk_file(fd, st));
}

Result<Mp4Extent> read_extent(const std::filesystem::path& path) {
    sys::Fd fd = TRY(open_video(path));
    return read_extent(fd.get());
}

Result<Mp4Extent> ExtentCache::read(int fd) {
    const struct stat st = TRY(regular_file(fd));
    // The key is the file and not its name, so two paths to one file share an entry.
    const std::pair key{st.st_dev, st.st_ino};
    {
        std::lock_guard held(lock_);
        auto it = kept_.find(key);
        if (it != kept_.end()) {
            const Kept& k = it->second;
            // The change time is compared too, because a program can set the modification time
            // back after writing.
            if (k.size == st.st_size && same_time(k.modified, st.st_mtim) && same_time(k.changed, st.st_ctim)) {
                it->second.used = ++uses_;
                return answer(k.walk);
            }
            // Dropped now, since the new walk may not be kept and would then leave the stale one
            // behind.
            kept_.erase(it);
        }
    }
    // The clock is read before the walk. Read afterwards, a slow walk would make a freshly changed
    // file look settled.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    Mp4Walk walk = walk_file(fd, st);
    const int64_t slack = std::chrono::duration_cast<std::chrono::nanoseconds>(sys::kFileClockSlack).count();
    // The later of the two times counts; one ahead of the clock gives a negative age, so the file
    // is not settled.
    const bool settled = ns_of(now) - std::max(ns_of(st.st_mtim), ns_of(st.st_ctim)) >= slack;
    // Another thread may have walked the same file while the lock was free; both walks are
    // counted, and the later insert replaces the earlier.
    std::lock_guard held(lock_);
    ++walks_;
    if (settled && walk.refusal != Mp4Refusal::ReadFailed) {
        // The search for the smallest use count is linear, but runs only when the cache is full.
        if (kept_.size() >= kFiles) {
            kept_.erase(std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
                return a.second.used < b.second.used;
            }));
        }
        // Stored with the size and times taken before the walk, so a change that moved them
        // meanwhile shows as a mismatch at the next read.
        kept_.insert_or_assign(key, Kept{st.st_size, st.st_mtim, st.st_ctim, walk, ++uses_});
    }
    return answer(walk);
}

Result<Mp4Extent> ExtentCache::read(const std::filesystem::path& path) {
    sys::Fd fd = TRY(open_video(path));
    return read(fd.get());
}

uint64_t ExtentCache::walks() const {
    std::lock_guard held(lock_);
    return walks_;
}

}  // namespace virodada::media
