#include "base/sys/fd_path.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "base/sys/sys.hpp"

namespace virodada::sys {

namespace {

// What the kernel appends to the last path of a file that was removed.
constexpr std::string_view kDeletedMark = " (deleted)";

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A name taken over between the look and the swap is tried again a few
// times, each from where the file is then.
constexpr int kPlaceTries = 3;

Result<struct stat> stat_at(int folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(Error::from_errno(errno));
    return st;
}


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

Result<bool> exchange_if_same(int from_dir, const std::string& name, int folder, const std::string& leaf,
                              const struct stat& expected) {
    TRY_CTX(exchange_at(from_dir, name, folder, leaf), "exchange {} with {}", name, leaf);
    // From here `name` may hold another's file until it is back.
    auto out = stat_at(from_dir, name);
    if (out && same_file(*out, expected)) return true;
    // Another file had the name by then: it goes back where it was.
    if (auto back = exchange_at(from_dir, name, folder, leaf); !back) {
        return std::unexpected(std::move(back).error().add_context(fmt::format("put {} back", leaf)).with_kind(
            std::string(kNotPutBack)));
    }
    return false;
}

Result<std::filesystem::path> put_in_place_of(int from_dir, const std::string& name, int file) {
    const struct stat open_file = TRY(sys::fstat(file));
    for (int attempt = 0; attempt < kPlaceTries; ++attempt) {
        auto here = path_of(file);
        if (!here) {
            if (here.error().kind() != kNoLongerNamed) continue;
            return std::unexpected(std::move(here).error().with_kind(std::string(kNameTakenOver)));
        }
        const std::string leaf = here->filename().native();
        int raw = ::open(here->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (raw < 0) continue;
        Fd folder(raw);
        if (auto st = stat_at(folder.get(), leaf); !st || !same_file(*st, open_file)) continue;
        auto swapped = exchange_if_same(from_dir, name, folder.get(), leaf, open_file);
        if (!swapped && (swapped.error().os_code() == EINVAL || swapped.error().os_code() == ENOSYS)) {
            // A file system that cannot exchange (some FUSE ones): the name
            // is checked right before a plain rename over it.
            if (auto st = stat_at(folder.get(), leaf); !st || !same_file(*st, open_file)) continue;
            if (::renameat(from_dir, name.c_str(), folder.get(), leaf.c_str()) != 0) {
                return std::unexpected(Error::from_errno(errno).add_context(fmt::format("replace {}", here->string())));
            }
            swapped = true;
        }
        if (!swapped) return std::unexpected(std::move(swapped).error());
        if (!*swapped) continue;
        (void)sys::fsync(folder.get());
        return *here;
    }
    return std::unexpected(Error(fmt::format("the name of the file kept being taken over by another file"))
                               .with_kind(std::string(kNameTakenOver)));
}

Result<std::filesystem::path> path_now(int fd, const std::filesystem::path& was) {
    struct stat open_file = TRY(sys::fstat(fd));
    if (auto st = sys::stat(was); st && same_file(*st, open_file)) return was;
    return path_of(fd);
}

}  // namespace virodada::sys
