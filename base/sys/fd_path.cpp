#include "base/sys/fd_path.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "base/sys/sys.hpp"

namespace virodada::sys {

namespace {

// What the kernel appends to the last path of a file that was removed.
constexpr std::string_view kDeletedMark = " (deleted)";

// A name taken over between the look and the swap is tried again a few
// times, each from where the file is then.
constexpr int kPlaceTries = 3;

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
                              const struct stat& expected, const PlaceHooks& hooks) {
    if (hooks.before_move) hooks.before_move();
    TRY_CTX(exchange_at(from_dir, name, folder, leaf), "exchange {} with {}", name, leaf);
    // From here `name` may hold another's file until it is back.
    auto out = stat_at(from_dir, name);
    if (out && same_file(*out, expected)) return true;
    if (hooks.before_put_back) hooks.before_put_back();
    // Another file had the name by then: it goes back where it was.
    if (auto back = exchange_at(from_dir, name, folder, leaf); !back) {
        return std::unexpected(std::move(back).error().add_context(fmt::format("put {} back", leaf)).with_kind(
            std::string(kNotPutBack)));
    }
    return false;
}

namespace {

// Makes the placing's two probe files in `from_dir` anew, each holding its
// own name: what tells them apart after they were moved about is what they
// hold, where a file system gives a moved file a new inode (sshfs, moving
// by a hard link and an unlink).
Result<void> make_probes(int from_dir) {
    for (std::string_view probe : {kProbe, kSecondProbe}) {
        const std::string name(probe);
        (void)::unlinkat(from_dir, name.c_str(), 0);
        Fd made = TRY_CTX(open_at(from_dir, name, O_WRONLY | O_CREAT | O_EXCL, 0600), "create {}", name);
        TRY_CTX(write_all(made.get(), probe), "write {}", name);
    }
    return {};
}

void remove_probes(int from_dir) {
    (void)::unlinkat(from_dir, kProbe.data(), 0);
    (void)::unlinkat(from_dir, kSecondProbe.data(), 0);
}

// Whether `name` in `from_dir` is the probe `probe`, by what it holds.
bool holds_probe(int from_dir, const std::string& name, std::string_view probe) {
    auto file = open_at(from_dir, name, O_RDONLY);
    auto held = file ? read_to_end(file->get(), probe.size()) : Result<std::string>(std::string());
    return held && *held == probe;
}

// Whether each probe is at its own name again after a trial was undone.
bool probes_back(int from_dir) {
    return holds_probe(from_dir, std::string(kProbe), kProbe) &&
           holds_probe(from_dir, std::string(kSecondProbe), kSecondProbe);
}

Error not_undone(std::string_view what, std::optional<Error> why) {
    Error e(fmt::format("this file system's trial of {} could not be undone{}", what,
                        why ? fmt::format(": {:#}", *why) : std::string()));
    return std::move(e).with_kind(std::string(kProbeNotUndone));
}

// Whether this file system can exchange two names, tried on the placing's
// own two empty files in `from_dir`, never on the file or what is to go in
// its place: some FUSE file systems cannot, and refuse before anything
// moves. An error when the trial could not be undone.
Result<bool> exchanges_names(int from_dir, const PlaceHooks& hooks) {
    // Without its files the trial cannot be made: the exchange itself is
    // tried then, which changes nothing where it fails.
    if (!make_probes(from_dir)) return true;
    const std::string first(kProbe), second(kSecondProbe);
    auto swapped = exchange_at(from_dir, first, from_dir, second);
    if (!swapped) {
        remove_probes(from_dir);
        return swapped.error().os_code() != EINVAL && swapped.error().os_code() != ENOSYS;
    }
    if (hooks.before_probe_undo) hooks.before_probe_undo();
    auto back = exchange_at(from_dir, first, from_dir, second);
    if (!back || !probes_back(from_dir)) {
        return std::unexpected(not_undone("exchanging two names", back ? std::nullopt : std::optional(back.error())));
    }
    remove_probes(from_dir);
    return true;
}

// Whether this file system can move a file without replacing another, tried
// on the placing's own two empty files in `from_dir`: the move onto the
// other must fail, and onto a free name work, and be undone.
Result<bool> moves_without_replacing(int from_dir, const PlaceHooks& hooks) {
    TRY_CTX(make_probes(from_dir), "try what this file system can do");
    const std::string first(kProbe), second(kSecondProbe);
    auto onto = rename_noreplace_at(from_dir, first, from_dir, second);
    if (onto || onto.error().os_code() != EEXIST) {
        remove_probes(from_dir);
        return false;
    }
    (void)::unlinkat(from_dir, second.c_str(), 0);
    if (!rename_noreplace_at(from_dir, first, from_dir, second)) {
        remove_probes(from_dir);
        return false;
    }
    if (hooks.before_probe_undo) hooks.before_probe_undo();
    auto back = rename_noreplace_at(from_dir, second, from_dir, first);
    if (!back || !holds_probe(from_dir, first, kProbe) || stat_at(from_dir, second)) {
        return std::unexpected(
            not_undone("moving a file without replacing another", back ? std::nullopt : std::optional(back.error())));
    }
    remove_probes(from_dir);
    return true;
}

// `exchange_if_same` for a file system that cannot exchange: the name's file
// is moved into the private folder `from_dir` (nothing of anyone's is
// there to replace), proven by its inode, and only then is `name` moved to
// the freed name, which fails on a file that took it in between.
Result<bool> move_in_if_same(int from_dir, const std::string& name, int folder, const std::string& leaf,
                             const struct stat& expected, const PlaceHooks& hooks) {
    const std::string aside(kSetAside);
    if (!TRY(moves_without_replacing(from_dir, hooks))) {
        return std::unexpected(Error("this file system can neither exchange two names nor move a file without "
                                     "replacing another")
                                   .with_kind(std::string(kNoSafeMove)));
    }
    (void)::unlinkat(from_dir, aside.c_str(), 0);
    if (hooks.before_move) hooks.before_move();
    if (::renameat(folder, leaf.c_str(), from_dir, aside.c_str()) != 0) {
        // Nothing at the name any more: looked for again where the file is.
        if (errno == ENOENT) return false;
        return std::unexpected(Error::from_errno(errno).add_context(fmt::format("move {} aside", leaf)));
    }
    auto out = stat_at(from_dir, aside);
    if (!out || !same_file(*out, expected)) {
        if (hooks.before_put_back) hooks.before_put_back();
        if (auto back = rename_noreplace_at(from_dir, aside, folder, leaf); !back) {
            return std::unexpected(std::move(back).error().add_context(fmt::format("put {} back", leaf)).with_kind(
                std::string(kNotPutBack)));
        }
        return false;
    }
    if (hooks.between_moves) hooks.between_moves();
    if (auto in = rename_noreplace_at(from_dir, name, folder, leaf); !in) {
        if (in.error().os_code() == EEXIST) {
            return std::unexpected(Error(fmt::format("another file took the name {} as it was being replaced", leaf))
                                       .with_kind(std::string(kNameTakenOver)));
        }
        // The file goes back to its name, which nothing took.
        if (auto back = rename_noreplace_at(from_dir, aside, folder, leaf); !back) {
            return std::unexpected(std::move(back)
                                       .error()
                                       .add_context(fmt::format("put {} back after it could not be replaced ({:#})",
                                                                leaf, in.error()))
                                       .with_kind(std::string(kFileNotPutBack)));
        }
        return std::unexpected(std::move(in).error().add_context(fmt::format("move in place of {}", leaf)));
    }
    if (hooks.before_keeping) hooks.before_keeping();
    // Within the private folder, where `name` is free now. The new file
    // stands at the file's name already: should this fail, the old one
    // simply stays at `aside`, where the caller's clean-up finds it.
    (void)::renameat(from_dir, aside.c_str(), from_dir, name.c_str());
    return true;
}

}  // namespace

Result<std::filesystem::path> put_in_place_of(int from_dir, const std::string& name, int file,
                                              const PlaceHooks& hooks) {
    const struct stat open_file = TRY(sys::fstat(file));
    const bool exchanges = TRY(exchanges_names(from_dir, hooks));
    for (int attempt = 0; attempt < kPlaceTries; ++attempt) {
        auto here = path_of(file);
        if (!here) {
            if (here.error().kind() != kNoLongerNamed) continue;
            return std::unexpected(std::move(here).error().with_kind(std::string(kNameTakenOver)));
        }
        const std::string leaf = here->filename().native();
        auto folder = open_folder_at(AT_FDCWD, here->parent_path());
        if (!folder) continue;
        if (auto st = stat_at(folder->get(), leaf); !st || !same_file(*st, open_file)) continue;
        auto swapped = exchanges ? exchange_if_same(from_dir, name, folder->get(), leaf, open_file, hooks)
                                 : move_in_if_same(from_dir, name, folder->get(), leaf, open_file, hooks);
        if (!swapped) return std::unexpected(std::move(swapped).error());
        if (!*swapped) continue;
        (void)sys::fsync(folder->get());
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
