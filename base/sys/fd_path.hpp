#pragma once
// Where an open file or folder is now. A descriptor follows its file through
// renames and moves on its file system; the kernel keeps the path it was
// last reached by, which is checked against the descriptor's own device and
// inode before it is believed.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace virodada::sys {

// The kind of the error of `path_of` for a file that has no name any more
// (removed, or moved to another file system, which copies it and removes
// the original).
inline constexpr std::string_view kNoLongerNamed = "no longer named";

// The absolute path at which the file or folder open as `fd` is now; an
// error when it has no name any more, or its last known name now leads to
// another file.
Result<std::filesystem::path> path_of(int fd);

// The kind of the error of `put_in_place_of` when the file's name was
// taken over by another file each time it was tried (or the file has no
// name any more): what was to go in its place is still where it was.
inline constexpr std::string_view kNameTakenOver = "name taken over";

// The kind of the error of `exchange_if_same` (and so `put_in_place_of`)
// when another's file that came out could not be put back: it is then in
// the folder `from_dir` (at `name`, or, where the file system cannot
// exchange, at `kSetAside`), and must not be removed.
inline constexpr std::string_view kNotPutBack = "not put back";

// The kind of the error of `put_in_place_of` when, on a file system that
// cannot exchange, the file was moved out of its name, what was to go in its
// place could not be moved there, and the file could not go back either: it
// is then in `from_dir` at `kSetAside`, and must not be removed.
inline constexpr std::string_view kFileNotPutBack = "file not put back";

// The kind of the error of `put_in_place_of` when a trial of what the file
// system can do, made on the placing's own empty files, could not be
// undone: nothing else was moved.
inline constexpr std::string_view kProbeNotUndone = "probe not undone";

// The kind of the error of `put_in_place_of` on a file system that can
// neither exchange two names nor move a file without replacing another:
// nothing was moved.
inline constexpr std::string_view kNoSafeMove = "no safe move";

// Where, in `from_dir`, a file system that cannot exchange keeps what it
// took out of the file's name while it looks at it.
inline constexpr std::string_view kSetAside = "set-aside";

// Empty files of a placing's own in `from_dir`, on which it tries what the
// file system can do; they may be removed.
inline constexpr std::string_view kProbe = "probe";
inline constexpr std::string_view kSecondProbe = "probe 2";

// Hooks through which tests act between the steps of a placing.
struct PlaceHooks {
    // After the name was seen to hold the file, before the move that
    // takes it out of the name.
    std::function<void()> before_move;
    // After another's file came out of the name, before it goes back.
    std::function<void()> before_put_back;
    // Where the file system cannot exchange: after the file was moved out
    // of its name and proven, before the new one goes to the freed name.
    std::function<void()> between_moves;
    // After the new one went to the freed name, before the old one is kept
    // as `name` in `from_dir`.
    std::function<void()> before_keeping;
    // After a trial of what the file system can do moved its own files,
    // before it is undone.
    std::function<void()> before_probe_undo;
};

// Swaps `name` of the folder `from_dir` with the name `leaf` of `folder`
// only if that name holds the file `expected` describes: exchanged, what came
// out checked, and exchanged back when it was another file (the name was
// taken over in between). True when the swap stands; `from_dir`'s `name`
// then holds the old file.
Result<bool> exchange_if_same(int from_dir, const std::string& name, int folder, const std::string& leaf,
                              const struct stat& expected, const PlaceHooks& hooks = {});

// Puts the file `name` of the folder `from_dir` (a private folder of the
// caller's, on the file's file system) in the place of the file open as
// `file`, wherever that is now on its file system, and only over that very
// file, so a file that took over its name is never replaced: exchanged and
// checked (`exchange_if_same`), or where the file system cannot exchange,
// the name's file moved into `from_dir`, proven to be the file by its
// inode, and `name` moved to the freed name in a way that fails on
// anything there (`rename_noreplace_at`). What the file system can do is
// tried first on two empty files of the placing's own (`kProbe`,
// `kSecondProbe`), never on the file or `name`. Returns where the new file
// is; `from_dir`'s `name` then holds the old one (or `kSetAside`, where that
// last move within `from_dir` failed). An error of kind
// `kNameTakenOver` when the file has no name of its own any more, or
// another file took the name between the two moves: what was to go in its
// place is then still at `name` (and the old file, out of its taken name, at
// `kSetAside`); `kNoSafeMove` when the file system allows no safe move at
// all, and nothing was moved; `kFileNotPutBack` and `kNotPutBack` when a
// file that came out of the name could not go back; `kProbeNotUndone` when
// a trial could not be undone, and nothing else was moved.
Result<std::filesystem::path> put_in_place_of(int from_dir, const std::string& name, int file,
                                              const PlaceHooks& hooks = {});

// `was` while it still leads to the file open as `fd` (as the caller named
// it, symbolic links and all), else `path_of`.
Result<std::filesystem::path> path_now(int fd, const std::filesystem::path& was);

}  // namespace virodada::sys
