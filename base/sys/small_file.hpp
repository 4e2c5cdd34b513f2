#pragma once
// Reading the small files the program keeps beside its data (indexes,
// journals, records, requests): only regular files, never through a final
// symbolic link, never blocking on a FIFO, and never more than a limit.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sys/sys.hpp"

namespace virodada::sys {

// Error kinds, so callers can phrase these two refusals in their own words.
inline constexpr std::string_view kNotRegularFile = "not a regular file";
inline constexpr std::string_view kFileTooLarge = "file too large";

// Opens an existing file with `flags` (O_RDONLY, O_RDWR, O_CREAT…) without
// following a final symbolic link; anything but a regular file is refused
// ("expected a regular file: <path>", kind kNotRegularFile). Opening does not
// wait for a FIFO writer, and the descriptor is left blocking. A failed open
// carries the context "open <path>".
Result<Fd> open_regular(const fs::path& path, int flags = O_RDONLY, mode_t mode = 0);

// The whole content of a regular file opened as open_regular does; more than
// `max_bytes` is refused ("<path> exceeds <max_bytes> bytes", kind
// kFileTooLarge).
Result<std::string> read_small_file(const fs::path& path, size_t max_bytes);

}  // namespace virodada::sys
