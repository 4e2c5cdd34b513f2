#include "base/sys/fd_path.hpp"

#include <limits.h>
#include <unistd.h>

#include <string>

#include "base/sys/sys.hpp"

namespace virodada::sys {

namespace {

// What the kernel appends to the last path of a file that was removed.
constexpr std::string_view kDeletedMark = " (deleted)";

}  // namespace

Result<std::filesystem::path> path_of(int fd) {
    struct stat open_file = TRY(sys::fstat(fd));
    const std::string link = fmt::format("/proc/self/fd/{}", fd);
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(Error::from_errno(errno).add_context(fmt::format("read {}", link)));
    if (size_t(n) >= target.size()) return failf("read {}: the path is too long", link);
    target.resize(size_t(n));
    // Not a path at all (a pipe, a socket, an anonymous file).
    if (!target.starts_with('/')) return failf("{} has no path", link);
    // A name that merely ends in the mark is still the file's own.
    if (auto st = sys::lstat(target); st && same_file(*st, open_file)) return std::filesystem::path(target);
    if (open_file.st_nlink == 0 || target.ends_with(kDeletedMark)) {
        std::string last = target.ends_with(kDeletedMark) ? target.substr(0, target.size() - kDeletedMark.size())
                                                          : target;
        return std::unexpected(
            Error(fmt::format("{} is no longer there, and the file has no other name", last))
                .with_kind(std::string(kNoLongerNamed)));
    }
    return failf("{} is no longer the file that was opened there", target);
}

Result<std::filesystem::path> path_now(int fd, const std::filesystem::path& was) {
    struct stat open_file = TRY(sys::fstat(fd));
    if (auto st = sys::stat(was); st && same_file(*st, open_file)) return was;
    return path_of(fd);
}

}  // namespace virodada::sys
