/*
 * Mounts a size-limited tmpfs over a directory on construction and detaches it on destruction.
 * Mounting needs privileges, so a test checks mounted() before relying on the limit.
 */
#pragma once
// A small tmpfs mounted for one test, to run out of disk space for real.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <fmt/format.h>

namespace vd_test {

class Tmpfs {
public:
    Tmpfs(const std::filesystem::path& dir, size_t bytes) : dir_(dir) {
        std::filesystem::create_directories(dir);
        std::string opts = fmt::format("size={}", bytes);
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0) {
            mounted_ = true;
        } else {
            error_ = std::strerror(errno);
        }
    }
    ~Tmpfs() {
        // A lazy detach works even while files there are open; the directory itself stays.
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same directory twice.
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace vd_test
