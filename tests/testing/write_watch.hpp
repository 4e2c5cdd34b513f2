#pragma once
// What a test needs to show that a path was never opened for writing: a
// watch on the file there, and a terminal of the test's own to point at.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "base/sys/sys.hpp"

namespace vd_test {

// Whether anything opened the file at a path for writing since the watch
// began: the kernel reports each such descriptor's close, at the close, so
// nothing needs waiting for once the opener has closed it or ended.
class WriteWatch {
public:
    explicit WriteWatch(const std::filesystem::path& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ok_ = fd_.valid() && ::inotify_add_watch(fd_.get(), path.c_str(), IN_CLOSE_WRITE) >= 0;
    }
    bool ok() const { return ok_; }
    bool written() const {
        alignas(struct inotify_event) char events[4096];
        return ::read(fd_.get(), events, sizeof events) > 0;
    }

private:
    virodada::sys::Fd fd_;
    bool ok_ = false;
};

// A pseudo-terminal of the test's own: its other side, held open, and the
// path of the terminal side.
struct Pty {
    virodada::sys::Fd master;
    std::filesystem::path path;
};

inline std::optional<Pty> open_pty() {
    virodada::sys::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.valid() || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return std::nullopt;
    const char* name = ::ptsname(master.get());
    if (!name) return std::nullopt;
    return Pty{std::move(master), name};
}

}  // namespace vd_test
