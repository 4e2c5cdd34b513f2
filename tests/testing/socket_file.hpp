#pragma once
// A Unix socket file left at a path, as a compositor, an X server or a bus
// leaves one: what a search for a signed-in session looks at.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace vd_test {

// A socket bound at `path`, not yet listening; -1 when it cannot be.
inline int bound_socket(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The file of a socket that nothing listens on, as a server that ended
// leaves it.
inline bool make_socket_file(const std::filesystem::path& path) {
    int fd = bound_socket(path);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// A socket something listens on, as a running compositor's; its file stays
// when this ends, as a compositor that crashed leaves it.
class ListeningSocket {
public:
    explicit ListeningSocket(const std::filesystem::path& path) : fd_(bound_socket(path)) {
        if (fd_ >= 0 && ::listen(fd_, 64) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~ListeningSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

}  // namespace vd_test
