/*
 * Opens regular files without being led elsewhere by a final link, and reads them whole up to a
 * limit. read_small_file builds on open_regular and applies the limit twice: to the size first,
 * then to the bytes really read.
 */
#include "base/sys/small_file.hpp"

#include <fmt/format.h>

namespace virodada::sys {

Result<Fd> open_regular(const fs::path& path, int flags, mode_t mode) {
    Fd fd = TRY_CTX(sys::open(path, flags | O_NOFOLLOW | O_NONBLOCK, mode), "open {}", path.string());
    struct stat st = TRY_CTX(sys::fstat(fd.get()), "open {}", path.string());
    // Tested on the open descriptor, not on the path, so the answer holds for the very file that
    // will be used.
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(Error(fmt::format("expected a regular file: {}", path.string()))
                                   .with_kind(std::string(kNotRegularFile)));
    }
    // O_NONBLOCK only kept the open from waiting on a FIFO; reads of a regular
    // file never block, and later writers expect ordinary semantics.
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

Result<std::string> read_small_file(const fs::path& path, size_t max_bytes) {
    Fd fd = TRY(open_regular(path));
    auto too_large = [&] {
        return std::unexpected(Error(fmt::format("{} exceeds {} bytes", path.string(), max_bytes))
                                   .with_kind(std::string(kFileTooLarge)));
    };
    struct stat st = TRY(sys::fstat(fd.get()));
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
    bool over = false;
    // The size seen above may be out of date, and files in /proc report 0, so the read has its own
    // bound. Exactly max_bytes is still accepted.
    std::string bytes = TRY(sys::read_to_end(fd.get(), max_bytes, &over));
    if (over) return too_large();
    return bytes;
}

}  // namespace virodada::sys
