#pragma once
// Files made to look as if nothing had changed them for a while: what a
// test needs where the code under test waits for a file to be still.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <system_error>

namespace vd_test {

// Sets both times of everything in `folder`, itself included, `age` back.
// Both are given: bindfs drops a change that keeps one of them.
inline void age_tree(const std::filesystem::path& folder, std::chrono::seconds age) {
    const auto then = std::chrono::system_clock::now() - age;
    const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(then);
    const struct timespec t{secs.time_since_epoch().count(),
                            long(std::chrono::duration_cast<std::chrono::nanoseconds>(then - secs).count())};
    const struct timespec times[2] = {t, t};
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        (void)::utimensat(AT_FDCWD, it->path().c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    (void)::utimensat(AT_FDCWD, folder.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace vd_test
