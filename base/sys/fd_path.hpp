#pragma once
// Where an open file or folder is now. A descriptor follows its file through
// renames and moves on its file system; the kernel keeps the path it was
// last reached by, which is checked against the descriptor's own device and
// inode before it is believed.

#include <filesystem>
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

// `was` while it still leads to the file open as `fd` (as the caller named
// it, symbolic links and all), else `path_of`.
Result<std::filesystem::path> path_now(int fd, const std::filesystem::path& was);

}  // namespace virodada::sys
