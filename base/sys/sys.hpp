#pragma once
// Every system call the core uses, wrapped once: errno becomes an Error value,
// interrupted calls are retried, and descriptors are owned by `Fd`.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace virodada::sys {

namespace fs = std::filesystem;

// An owned file descriptor; closing happens in the destructor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset();

private:
    int fd_ = -1;
};

// The path as the kernel sees it; a path holding a NUL byte cannot be passed.
Result<const char*> c_path(const fs::path& p);

Result<Fd> open(const fs::path& p, int flags, mode_t mode = 0);
// Opens `name` in the folder open as `dir_fd` without following a symbolic
// link at its last step or waiting on a FIFO or a device, closed on exec;
// the error says "open" and the name.
Result<Fd> open_at(int dir_fd, std::string_view name, int flags, mode_t mode = 0);
// The folder `name` of the folder open as `dir_fd` (AT_FDCWD for a path),
// without following a symbolic link at its last step; the error says "open"
// and the name.
Result<Fd> open_folder_at(int dir_fd, const fs::path& name);
Result<void> fsync(int fd);  // retried while interrupted
Result<size_t> read(int fd, std::span<std::byte> buf);
Result<void> write_all(int fd, std::span<const std::byte> data);
Result<void> write_all(int fd, std::string_view data);
// Reads until end of file, refusing more than `limit` bytes (limit + 1 is read
// to tell). Returns the bytes read; `too_large` is set when the limit was passed.
Result<std::string> read_to_end(int fd, size_t limit, bool* too_large = nullptr);

Result<struct stat> fstat(int fd);
// A file's times closer than this to now may still change within the same
// tick of its file system's clock (2 s on FAT), unseen in them: what was
// read of it then cannot be told from what it holds a moment later.
inline constexpr std::chrono::seconds kFileClockSlack{2};
// What kind of file a mode is, as a sentence names it: "a regular file",
// "a folder", "a FIFO", "a socket", "a character device", "a block device",
// "a symbolic link".
const char* file_kind(mode_t mode);
Result<struct stat> stat(const fs::path& p);
// One file: the same device and inode.
bool same_file(const struct stat& a, const struct stat& b);
// A file's device and inode, as a take's statistics keep them.
using FileId = std::pair<uint64_t, uint64_t>;
FileId file_id(const struct stat& st);
bool same_file(const struct stat& a, const FileId& b);
// What is at `name` in the folder open as `dir_fd`, a symbolic link not
// followed; the errno of the look is the error's.
Result<struct stat> stat_at(int dir_fd, const fs::path& name);
Result<struct stat> lstat(const fs::path& p);
Result<struct statvfs> statvfs(const fs::path& p);

Result<void> mkdir(const fs::path& p, mode_t mode);
Result<void> rmdir(const fs::path& p);
Result<void> unlink(const fs::path& p);
Result<void> rename(const fs::path& from, const fs::path& to);
// Fails with EEXIST when anything is at `to`; never replaces.
Result<void> rename_noreplace(const fs::path& from, const fs::path& to);
// The same for `from` in the folder open as `from_dir` and `to` in `to_dir`.
Result<void> rename_noreplace_at(int from_dir, const fs::path& from, int to_dir, const fs::path& to);
// A new file `to` in the folder `to_dir` (never replacing anything there)
// holding what the file open as `from_fd` holds, with `mode`, synced, and
// open for writing; it goes again when the copy fails.
Result<Fd> copy_to_new_at(int from_fd, int to_dir, const fs::path& to, mode_t mode);
// A second name for the file at `from`; fails with EEXIST when `to` is taken.
Result<void> link(const fs::path& from, const fs::path& to);
// Swaps what the two names hold, atomically (`renameat2` with
// `RENAME_EXCHANGE`); both must exist, on one file system. A file system
// that cannot (some FUSE ones) fails with EINVAL.
Result<void> exchange_at(int dir_a, const fs::path& name_a, int dir_b, const fs::path& name_b);
Result<void> flock(int fd, int operation);

// The names in a folder, "." and ".." left out, in the order the system
// returns them.
Result<std::vector<std::string>> read_dir(const fs::path& p);
// The absolute path with every symbolic link, "." and ".." resolved.
Result<fs::path> realpath(const fs::path& p);

// Whether a process with this id exists (a signal-0 probe; EPERM counts as
// existing).
// The system's host name, as gethostname reports it (at most 127 bytes).
Result<std::string> host_name();

bool process_exists(int pid);
int current_pid();

// Starts `program` (looked up on PATH) with `args` and the standard streams
// inherited, as `Child::start` does (base/sys/child.hpp), without waiting. The
// child is reaped by a detached thread so no zombie stays behind.
Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace virodada::sys
