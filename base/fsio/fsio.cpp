/*
 * Fills a temporary beside the target and publishes it by rename. Both writers go through
 * temp_path and fill_and_sync but differ at the ends: one makes missing folders and replaces the
 * target, the other does neither. The order is flush, fsync, rename, folder sync, so the target's
 * name is not given to content that is still unsynced. The remaining functions read a temporary's
 * name back, remove files and measure free space.
 */
#include "base/fsio/fsio.hpp"

#include <limits.h>
#include <string.h>

#include <atomic>
#include <charconv>
#include <limits>

#include "base/sys/sys.hpp"

namespace virodada::transcript::fsio {

namespace {

// Shared by all threads, so two writes of one target in this process get different temporaries;
// the process id in the name tells processes apart.
std::atomic<uint64_t> TEMP_COUNTER{0};

constexpr mode_t kTempMode = 0600;
constexpr mode_t kFolderMode = 0777;

Result<void> create_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail_errno(ec.value());
    // create_directories applies 0777 before the umask, as wanted.
    return {};
}

// Flush, then sync, then let the caller publish.
Result<void> fill_and_sync(int fd, const fs::path& tmp, const Fill& fill) {
    {
        BufWriter w(fd);
        TRY(fill(w));
        TRY_CTX(w.flush(), "flush {}", tmp.string());
    }
    TRY_CTX(sys::fsync(fd), "fsync {}", tmp.string());
    return {};
}

// Captures the view and not the bytes, so the result must not outlive them; both callers use it up
// within their own call.
Fill bytes_fill(std::string_view bytes) {
    return [bytes](BufWriter& w) { return w.write(bytes); };
}

}  // namespace

Result<void> BufWriter::write(std::string_view data) {
    // Keeps buf_ within its reserved size, since a reallocation would leave an unwiped copy
    // behind. With 8000 bytes held, 500 more force a flush and are then buffered, while 10000 are
    // written directly after the flush, which keeps the bytes in order.
    if (buf_.size() + data.size() > kCapacity) {
        TRY(flush());
        if (data.size() >= kCapacity) return sys::write_all(fd_, data);
    }
    buf_.append(data);
    return {};
}

Result<void> BufWriter::write(std::span<const std::byte> data) {
    return write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Does not flush: bytes still held are dropped, so fill_and_sync calls flush itself and can see
// its error.
BufWriter::~BufWriter() { explicit_bzero(buf_.data(), buf_.size()); }

Result<void> BufWriter::flush() {
    if (buf_.empty()) return {};
    auto r = sys::write_all(fd_, buf_);
    // Must precede clear, which sets the size to 0. It also runs after a failed write, so a second
    // flush has nothing left to retry.
    explicit_bzero(buf_.data(), buf_.size());
    buf_.clear();
    return r;
}

Result<fs::path> temp_path(const fs::path& target) {
    // Only the root folder and the empty path have no parent; a bare name's
    // parent is the current folder.
    if (target.relative_path().empty()) {
        return failf("no parent directory for {}", target.string());
    }
    fs::path name = target.filename();
    if (name.empty() || name == "..") return failf("no file name in {}", target.string());
    uint64_t n = TEMP_COUNTER.fetch_add(1, std::memory_order_seq_cst);
    const std::string tail = fmt::format(".tmp-{}-{}", sys::current_pid(), n);
    const std::string& whole = name.native();
    // With pid 1234 and counter 7 the tail has 11 bytes, so under a NAME_MAX of 255 a name of up
    // to 243 bytes is kept whole. Cutting a longer one costs no uniqueness, which lies in the
    // tail.
    if (1 + whole.size() + tail.size() <= NAME_MAX) return target.parent_path() / ("." + whole + tail);
    // A target whose name leaves no room for the marks: the temporary keeps
    // as much of it as fits, so that it is still a name the folder allows.
    return target.parent_path() / ("." + whole.substr(0, NAME_MAX - 1 - tail.size()) + tail);
}

Result<void> write_atomic(const fs::path& target, std::string_view bytes) {
    return write_atomic_with(target, bytes_fill(bytes));
}

Result<void> write_atomic_with(const fs::path& target, const Fill& fill) {
    fs::path tmp = TRY(temp_path(target));
    fs::path parent = target.parent_path();
    if (!parent.empty()) TRY_CTX(create_dirs(parent), "mkdir {}", parent.string());
    // A failure here returns before the unlink below, so a file that already had this name is not
    // deleted.
    sys::Fd fd = TRY_CTX(sys::open(tmp, O_WRONLY | O_CREAT | O_EXCL, kTempMode), "create {}", tmp.string());
    auto published = [&]() -> Result<void> {
        TRY(fill_and_sync(fd.get(), tmp, fill));
        TRY_CTX(sys::rename(tmp, target), "rename {} to {}", tmp.string(), target.string());
        return {};
    }();
    if (!published) {
        (void)sys::unlink(tmp);
        return published;
    }
    sync_dir(target);
    return {};
}

Result<void> write_new_atomic(const fs::path& target, std::string_view bytes) {
    return write_new_atomic_with(target, bytes_fill(bytes));
}

Result<void> write_new_atomic_with(const fs::path& target, const Fill& fill) {
    fs::path tmp = TRY(temp_path(target));
    sys::Fd fd = TRY(sys::open(tmp, O_WRONLY | O_CREAT | O_EXCL, kTempMode));
    auto published = [&]() -> Result<void> {
        TRY(fill_and_sync(fd.get(), tmp, fill));
        // The target is first looked at here, so one that appears during the fill is refused too.
        TRY_CTX(rename_new(tmp, target), "publish {}", target.string());
        return {};
    }();
    // After a successful publication the name is gone; otherwise it must go.
    (void)sys::unlink(tmp);
    if (published) sync_dir(target);
    return published;
}

Result<void> rename_new(const fs::path& from, const fs::path& to) { return sys::rename_noreplace(from, to); }

// Searches from the end, because the target's own name may contain the mark:
// ".a.tmp-1-2.tmp-4321-7" gives 4321. The counter must be all digits, and a process id that does
// not fit 32 bits gives none.
std::optional<uint32_t> temp_owner_pid(std::string_view name) {
    auto at = name.rfind(".tmp-");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = name.substr(at + 5);
    auto dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view pid = rest.substr(0, dash);
    std::string_view seq = rest.substr(dash + 1);
    if (seq.empty()) return std::nullopt;
    for (char c : seq) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    if (!pid.empty() && pid.front() == '+') pid.remove_prefix(1);
    if (pid.empty()) return std::nullopt;
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
    if (ec != std::errc() || end != pid.data() + pid.size()) return std::nullopt;
    return value;
}

Result<void> remove_if_exists(const fs::path& p) {
    auto r = sys::unlink(p);
    // Only ENOENT passes; ENOTDIR, which is_not_found also accepts, stays an error here.
    if (!r && r.error().os_code() != ENOENT) {
        return std::unexpected(std::move(r.error()).add_context(fmt::format("remove {}", p.string())));
    }
    return {};
}

fs::path folder_of(const fs::path& p) { return p.has_parent_path() ? p.parent_path() : fs::path("."); }

void sync_dir(const fs::path& file) {
    fs::path dir = file.parent_path();
    if (dir.empty()) return;
    auto fd = sys::open(dir, O_RDONLY | O_DIRECTORY);
    if (fd) (void)sys::fsync(fd->get());
}

Result<uint64_t> free_space(const fs::path& p) {
    if (p.native().find('\0') != std::string::npos) {
        return failf("path with an interior NUL: {}", p.string());
    }
    struct statvfs st = TRY_CTX(sys::statvfs(p), "statvfs {}", p.string());
    uint64_t blocks = st.f_bavail;
    uint64_t frag = st.f_frsize;
    // Tested by division because the product itself could wrap; one that is too large becomes the
    // maximum. 1000 blocks of 4096 give 4096000.
    if (frag != 0 && blocks > std::numeric_limits<uint64_t>::max() / frag) {
        return std::numeric_limits<uint64_t>::max();
    }
    return blocks * frag;
}

}  // namespace virodada::transcript::fsio
