#pragma once
// A new file made ahead of the writer that fills it. A take checks its
// output path before its countdown with the exclusive create itself, so a
// mistake in the path is told at once and a second take on the same path
// fails at once; the writer's own exclusive create then takes this
// reservation instead of failing on it.

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "base/error.hpp"
#include "base/sys/sys.hpp"

namespace virodada::sys {

class ReservedFile {
public:
    // Makes `path` (O_CREAT | O_EXCL), empty, for this process; the
    // errno of a failed create is the error's.
    static Result<ReservedFile> make(const std::filesystem::path& path, mode_t mode);
    ReservedFile(ReservedFile&& o) noexcept;
    ReservedFile& operator=(ReservedFile&&) = delete;
    ReservedFile(const ReservedFile&) = delete;
    ReservedFile& operator=(const ReservedFile&) = delete;
    // Removes the file again, when no writer took it and it is still the
    // empty file made here, wherever it is by then (a folder on its path
    // renamed, or a link on it made to lead elsewhere): a take that never
    // began leaves nothing behind.
    ~ReservedFile();

private:
    ReservedFile(std::filesystem::path path, Fd file, dev_t dev, ino_t ino)
        : path_(std::move(path)), file_(std::move(file)), dev_(dev), ino_(ino) {}
    std::filesystem::path path_;
    Fd file_;  // O_PATH: follows the file through renames
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool owned_ = true;
};

// For a writer's exclusive create: the file at `path`, open for reading and
// writing, when it is one this process reserved and is still empty; it is
// the writer's from then.
std::optional<Fd> take_reserved(const std::filesystem::path& path);

}  // namespace virodada::sys
