#pragma once
// Crash-safe file writing. A file is never written in place: its content goes
// into a hidden temporary sibling (".<name>.tmp-<pid>-<n>"), which is synced,
// renamed onto the target, and then the folder is synced. A reader therefore
// sees the old file or the new one whole, never a mixture.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace virodada::transcript::fsio {

namespace fs = std::filesystem;

// Buffered writer over a borrowed descriptor (8 KiB buffer), so the file can
// still be synced after the writer is gone.
class BufWriter {
public:
    static constexpr size_t kCapacity = 8192;
    explicit BufWriter(int fd) : fd_(fd) { buf_.reserve(kCapacity); }
    // What passes through may be key material: the buffer is wiped once
    // written and when the writer goes, also after a failure.
    ~BufWriter();
    BufWriter(const BufWriter&) = delete;
    BufWriter& operator=(const BufWriter&) = delete;
    Result<void> write(std::string_view data);
    Result<void> write(std::span<const std::byte> data);
    Result<void> flush();

private:
    int fd_;
    std::string buf_;
};

using Fill = std::function<Result<void>(BufWriter&)>;

Result<void> write_atomic(const fs::path& target, std::string_view bytes);
Result<void> write_atomic_with(const fs::path& target, const Fill& fill);
// As write_atomic, but never replaces an existing target and creates no folders.
Result<void> write_new_atomic(const fs::path& target, std::string_view bytes);
Result<void> write_new_atomic_with(const fs::path& target, const Fill& fill);

// Exclusive rename for files and folders; fails when anything is at `to`.
Result<void> rename_new(const fs::path& from, const fs::path& to);

Result<fs::path> temp_path(const fs::path& target);
// The writer's process id in a temporary's file name, or none.
std::optional<uint32_t> temp_owner_pid(std::string_view file_name);

// Removes a file; a file that is already missing is no failure.
Result<void> remove_if_exists(const fs::path& p);
// The folder a path lies in; "." for a bare file name.
fs::path folder_of(const fs::path& p);
// Syncs the folder holding `file`; every failure is ignored.
void sync_dir(const fs::path& file);
// Bytes available to unprivileged users on the volume of `p`.
Result<uint64_t> free_space(const fs::path& p);

}  // namespace virodada::transcript::fsio
