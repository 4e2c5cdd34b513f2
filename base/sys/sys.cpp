/*
 * Turns POSIX and Linux calls into functions whose failures are values. A path goes through
 * `c_path` first, which lends a pointer into the caller's path, and most failures leave through
 * `fail_errno`, so errno is read or saved before another call can overwrite it. The larger
 * operations are built from several calls: `rename_noreplace_at` and `copy_to_new_at` take back
 * what they made at the new name when a later step fails. The process helpers at the end rest on
 * `Child` and a detached thread.
 */
#include "base/sys/sys.hpp"

#include "base/sys/child.hpp"

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace virodada::sys {

namespace {
// Runs `f` again for as long as it fails with EINTR. It fits calls that report failure as a
// negative number; any other failure comes back with errno still set for the caller to read.
template <class F>
auto retry_eintr(F&& f) {
    decltype(f()) r;
    do {
        r = f();
    } while (r < 0 && errno == EINTR);
    return r;
}
}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
    // Without this check a self-assignment would close the descriptor and then keep -1.
    if (this != &o) {
        reset();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() {
    // One attempt only: on Linux the number is free again even after an interrupted close, so a
    // second close could hit a descriptor another thread has just been given.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// The pointer borrows from `p` and holds only while `p` lives unchanged. Without the check the
// kernel would stop at the first NUL and act on a shorter path.
Result<const char*> c_path(const fs::path& p) {
    if (p.native().find('\0') != std::string::npos) {
        return std::unexpected(Error::from_errno(EINVAL, "path contains an interior NUL byte"));
    }
    return p.c_str();
}

Result<Fd> open(const fs::path& p, int flags, mode_t mode) {
    const char* cp = TRY(c_path(p));
    // O_CLOEXEC goes on at the open itself, so no other thread can start a program in between that
    // inherits the descriptor. `mode` counts only when the flags create a file.
    int fd = retry_eintr([&] { return ::open(cp, flags | O_CLOEXEC, mode); });
    if (fd < 0) return fail_errno(errno);
    return Fd(fd);
}

Result<Fd> open_at(int dir_fd, std::string_view name, int flags, mode_t mode) {
    // A view need not end in a NUL; the copy supplies one.
    const std::string n(name);
    // O_NONBLOCK stays set on the returned descriptor, so later reads of a FIFO or device do not
    // wait either.
    int fd = retry_eintr([&] { return ::openat(dir_fd, n.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode); });
    if (fd < 0) return std::unexpected(Error::from_errno(errno).add_context(fmt::format("open {}", n)));
    return Fd(fd);
}

Result<Fd> open_folder_at(int dir_fd, const fs::path& name) {
    const char* n = TRY(c_path(name));
    int fd = retry_eintr([&] { return ::openat(dir_fd, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) return std::unexpected(Error::from_errno(errno).add_context(fmt::format("open {}", name.string())));
    return Fd(fd);
}

Result<void> fsync(int fd) {
    if (retry_eintr([&] { return ::fsync(fd); }) < 0) return fail_errno(errno);
    return {};
}

// Makes one successful read, which may bring fewer bytes than `buf` holds; 0 for a non-empty `buf`
// means end of file.
Result<size_t> read(int fd, std::span<std::byte> buf) {
    ssize_t n = retry_eintr([&] { return ::read(fd, buf.data(), buf.size()); });
    if (n < 0) return fail_errno(errno);
    return static_cast<size_t>(n);
}

// `write` may take only part of the data, so the rest is offered again: if 6 of 10 bytes go, the
// next pass writes the last 4. After an error the bytes already written stay written.
Result<void> write_all(int fd, std::span<const std::byte> data) {
    while (!data.empty()) {
        ssize_t n = retry_eintr([&] { return ::write(fd, data.data(), data.size()); });
        if (n < 0) return fail_errno(errno);
        data = data.subspan(static_cast<size_t>(n));
    }
    return {};
}

Result<void> write_all(int fd, std::string_view data) {
    return write_all(fd, std::as_bytes(std::span(data.data(), data.size())));
}

Result<std::string> read_to_end(int fd, size_t limit, bool* too_large) {
    std::string out;
    if (too_large) *too_large = false;
    char buf[16384];
    for (;;) {
        ssize_t n = retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
        if (n < 0) return fail_errno(errno);
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        // With a limit of 10, a 10-byte file passes, while a 16-byte one is cut to 11 bytes and
        // flagged. The descriptor may by then stand beyond the bytes returned, as reads come in
        // blocks of up to 16384.
        if (out.size() > limit) {
            out.resize(limit + 1);
            if (too_large) *too_large = true;
            break;
        }
    }
    return out;
}

// Inode numbers are unique only within one device, so both must match.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

FileId file_id(const struct stat& st) { return {uint64_t(st.st_dev), uint64_t(st.st_ino)}; }

bool same_file(const struct stat& a, const FileId& b) { return file_id(a) == b; }

Result<struct stat> stat_at(int dir_fd, const fs::path& name) {
    const char* n = TRY(c_path(name));
    struct stat st {};
    if (::fstatat(dir_fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno(errno);
    return st;
}

const char* file_kind(mode_t mode) {
    // The mask drops the permission bits: 0100644 becomes 0100000, which is S_IFREG.
    switch (mode & S_IFMT) {
        case S_IFREG: return "a regular file";
        case S_IFDIR: return "a folder";
        case S_IFIFO: return "a FIFO";
        case S_IFSOCK: return "a socket";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
        case S_IFLNK: return "a symbolic link";
        default: return "a file of an unknown kind";
    }
}

Result<struct stat> fstat(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) < 0) return fail_errno(errno);
    return st;
}

Result<struct stat> stat(const fs::path& p) {
    const char* cp = TRY(c_path(p));
    struct stat st{};
    if (::stat(cp, &st) < 0) return fail_errno(errno);
    return st;
}

// Describes a symbolic link itself, where `stat` describes what it leads to.
Result<struct stat> lstat(const fs::path& p) {
    const char* cp = TRY(c_path(p));
    struct stat st{};
    if (::lstat(cp, &st) < 0) return fail_errno(errno);
    return st;
}

Result<struct statvfs> statvfs(const fs::path& p) {
    const char* cp = TRY(c_path(p));
    struct statvfs st{};
    if (retry_eintr([&] { return ::statvfs(cp, &st); }) < 0) return fail_errno(errno);
    return st;
}

Result<void> mkdir(const fs::path& p, mode_t mode) {
    const char* cp = TRY(c_path(p));
    // The process's umask takes bits off `mode`: 0777 under umask 022 makes a folder with 0755.
    if (::mkdir(cp, mode) < 0) return fail_errno(errno);
    return {};
}

Result<void> rmdir(const fs::path& p) {
    const char* cp = TRY(c_path(p));
    if (::rmdir(cp) < 0) return fail_errno(errno);
    return {};
}

Result<std::vector<std::string>> read_dir(const fs::path& p) {
    const char* cp = TRY(c_path(p));
    DIR* dir = ::opendir(cp);
    if (!dir) return fail_errno(errno);
    std::vector<std::string> names;
    for (;;) {
        // `readdir` returns null both at the end and on failure, and only errno tells them apart,
        // so it is cleared before each call.
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (!entry) break;
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    // Saved before `closedir`, which may change errno.
    const int code = errno;
    ::closedir(dir);
    if (code != 0) return fail_errno(code);
    return names;
}

Result<fs::path> realpath(const fs::path& p) {
    const char* cp = TRY(c_path(p));
    // Given null, `realpath` allocates the result itself, so it is copied into `out` and then
    // freed. The path must exist for this to succeed.
    char* resolved = ::realpath(cp, nullptr);
    if (!resolved) return fail_errno(errno);
    fs::path out(resolved);
    ::free(resolved);
    return out;
}

Result<void> unlink(const fs::path& p) {
    const char* cp = TRY(c_path(p));
    if (::unlink(cp) < 0) return fail_errno(errno);
    return {};
}

Result<void> rename(const fs::path& from, const fs::path& to) {
    const char* a = TRY(c_path(from));
    const char* b = TRY(c_path(to));
    // Replaces a file already at `to`; `rename_noreplace` is the one that refuses.
    if (::rename(a, b) < 0) return fail_errno(errno);
    return {};
}

Result<void> rename_noreplace(const fs::path& from, const fs::path& to) {
    // AT_FDCWD resolves relative paths from the current folder.
    return rename_noreplace_at(AT_FDCWD, from, AT_FDCWD, to);
}

Result<void> rename_noreplace_at(int from_dir, const fs::path& from, int to_dir, const fs::path& to) {
    const char* a = TRY(c_path(from));
    const char* b = TRY(c_path(to));
    if (::renameat2(from_dir, a, to_dir, b, RENAME_NOREPLACE) == 0) return {};
    // Kept because the `fstatat` below may overwrite errno.
    const int err = errno;
    // FUSE file systems such as bindfs and sshfs refuse the flag (EINVAL).
    // The same exclusive step is then made in two: for a file a hard link,
    // which fails on anything at `to`; for a folder an empty folder made at
    // `to`, which the plain rename may replace only while it is empty.
    struct stat st{};
    // Other refusals, EEXIST among them, are final. If `from` cannot be looked at either, the
    // first error is the one reported.
    if ((err != EINVAL && err != ENOSYS) || ::fstatat(from_dir, a, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail_errno(err);
    }
    if (S_ISDIR(st.st_mode)) {
        if (::mkdirat(to_dir, b, 0700) < 0) return fail_errno(errno);
        if (::renameat(from_dir, a, to_dir, b) < 0) {
            // Kept across the clean-up. AT_REMOVEDIR removes only an empty folder, so anything
            // another process put there meanwhile survives.
            const int failed = errno;
            (void)::unlinkat(to_dir, b, AT_REMOVEDIR);
            return fail_errno(failed);
        }
        return {};
    }
    // EPERM and ENOSYS here suggest that hard links are not to be had, so the rename's own refusal
    // is reported instead; EEXIST and the rest pass as they are. With flags 0 a symbolic link is
    // linked itself, not its target.
    if (::linkat(from_dir, a, to_dir, b, 0) < 0) return fail_errno(errno == EPERM || errno == ENOSYS ? err : errno);
    // An old name another removed meanwhile leaves the file at `to` alone:
    // the move stands, and the new name is its only one.
    if (::unlinkat(from_dir, a, 0) == 0 || errno == ENOENT) return {};
    // A move that leaves the old name too has not happened: the new name
    // goes again, so the caller finds the file where it was. Should that
    // fail as well, both names hold the file, and the error says so.
    const int kept = errno;
    if (::unlinkat(to_dir, b, 0) == 0) {
        return std::unexpected(Error::from_errno(kept).add_context(fmt::format("remove the old name {}", from.string())));
    }
    return std::unexpected(Error::from_errno(kept).add_context(fmt::format(
        "remove the old name {}; the file now has both names, {} and {}", from.string(), from.string(), to.string())));
}

Result<Fd> copy_to_new_at(int from_fd, int to_dir, const fs::path& to, mode_t mode) {
    const char* b = TRY(c_path(to));
    int raw = retry_eintr([&] { return ::openat(to_dir, b, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode); });
    if (raw < 0) return fail_errno(errno);
    Fd out(raw);
    // The steps run in a lambda called at once, so that every failure, those returned by TRY
    // included, arrives at the one clean-up below.
    auto copied = [&]() -> Result<void> {
        off_t at = 0;
        std::vector<std::byte> buf(1 << 20);
        for (;;) {
            // `pread` with its own offset copies from byte 0 wherever `from_fd` stands and leaves
            // that position alone. The source must be seekable, so a pipe fails.
            const ssize_t n = retry_eintr([&] { return ::pread(from_fd, buf.data(), buf.size(), at); });
            if (n < 0) return fail_errno(errno);
            if (n == 0) break;
            TRY(write_all(out.get(), std::span<const std::byte>(buf.data(), size_t(n))));
            at += n;
        }
        // The umask may have cut the mode at creation, 0664 to 0644 under 022, so it is set again
        // in full, before the sync that is to cover it.
        if (::fchmod(out.get(), mode) != 0) return fail_errno(errno);
        return fsync(out.get());
    }();
    // A half copy is no file of anyone's: the name made here goes again.
    if (!copied) {
        (void)::unlinkat(to_dir, b, 0);
        return std::unexpected(std::move(copied).error());
    }
    return out;
}

Result<void> link(const fs::path& from, const fs::path& to) {
    const char* a = TRY(c_path(from));
    const char* b = TRY(c_path(to));
    if (::link(a, b) < 0) return fail_errno(errno);
    return {};
}

Result<void> exchange_at(int dir_a, const fs::path& name_a, int dir_b, const fs::path& name_b) {
    const char* a = TRY(c_path(name_a));
    const char* b = TRY(c_path(name_b));
    // There is no substitute in steps here as in `rename_noreplace_at`: a refusal goes straight to
    // the caller.
    if (::renameat2(dir_a, a, dir_b, b, RENAME_EXCHANGE) < 0) return fail_errno(errno);
    return {};
}

Result<void> flock(int fd, int operation) {
    // A signal does not end a blocking wait for the lock, since the call is retried. With LOCK_NB
    // a lock held elsewhere comes back as an EWOULDBLOCK error.
    if (retry_eintr([&] { return ::flock(fd, operation); }) < 0) return fail_errno(errno);
    return {};
}

Result<std::string> host_name() {
    // The last byte is zero and never offered to `gethostname`, so the text ends even if a name
    // fills the rest.
    char buf[128] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return fail_errno(errno);
    return std::string(buf);
}

bool process_exists(int pid) {
    // To `kill`, 0 and negative numbers mean process groups or every process, not one process.
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

int current_pid() { return static_cast<int>(::getpid()); }

Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    // The program's name goes first, as argv[0] by convention.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // A failed start returns here, before any thread is made; after it the thread owns the child.
    Child child = TRY(Child::start(argv));
    // Only the reaping waits; whatever the program started in its group
    // stays when it ends.
    std::thread([c = std::move(child)]() mutable { (void)c.wait(); }).detach();
    return {};
}

}  // namespace virodada::sys
