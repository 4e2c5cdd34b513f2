/*
 * Resolves, connects, listens, accepts and transfers over TCP and Unix stream sockets. resolve_tcp
 * yields the SocketAddress values that tcp_connect takes one at a time, and tcp_listen_any_ipv4
 * yields the listener that accept_connection serves. Sockets get close-on-exec in the call that
 * creates them, leaving no gap in which another thread's exec could inherit them; set_cloexec_from
 * covers descriptors that came from elsewhere. No state is kept between calls, and errno is read
 * straight after the call that failed, before anything can overwrite it.
 */
#include "base/sys/net.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <cstring>

namespace virodada::sys {

std::string SocketAddress::text() const {
    char host[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        return fmt::format("{}:{}", host, ntohs(a->sin_port));
    }
    if (storage.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        // A link-local address means nothing without its interface.
        std::string scope;
        // Scope id 2 on an interface named eth0 gives "%eth0"; when the interface no longer has a
        // name to look up, the number stands in, as in "[fe80::1%2]:1935".
        if (a->sin6_scope_id != 0) {
            char name[IF_NAMESIZE] = {};
            scope = if_indextoname(a->sin6_scope_id, name) ? fmt::format("%{}", name)
                                                            : fmt::format("%{}", a->sin6_scope_id);
        }
        return fmt::format("[{}{}]:{}", host, scope, ntohs(a->sin6_port));
    }
    return "unknown address";
}

Result<std::vector<SocketAddress>> resolve_tcp(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type and protocol, getaddrinfo would list the same address once for each
    // type it supports.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        // EAI_SYSTEM means the real reason is in errno; the other codes are the resolver's own and
        // have their text in gai_strerror.
        if (rc == EAI_SYSTEM) return fail_errno(errno);
        return fail(::gai_strerror(rc));
    }
    std::vector<SocketAddress> out;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        SocketAddress a;
        // ai_addr belongs to the list freed below, so the bytes are copied out. sockaddr_storage
        // has room for an address of any family.
        std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        out.push_back(a);
    }
    ::freeaddrinfo(res);
    return out;
}

Result<Fd> tcp_connect(const SocketAddress& addr, std::chrono::milliseconds timeout) {
    Fd fd(::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (!fd.valid()) return fail_errno(errno);
    // The socket is non-blocking, so a connect under way returns at once with EINPROGRESS and the
    // wait below can be bounded.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0) {
        if (errno != EINPROGRESS) return fail_errno(errno);
        // Fixed once, so that a poll restarted after a signal waits only for what is left of the
        // time-out.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Less than a millisecond left rounds down to 0 and counts as timed out. The test also
            // keeps a negative value from poll, which would take it as waiting for ever.
            if (left.count() <= 0) return fail_errno(ETIMEDOUT);
            pollfd p{fd.get(), POLLOUT, 0};
            int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail_errno(errno);
            if (n == 0) return fail_errno(ETIMEDOUT);
            break;
        }
        // POLLOUT is raised for a failed connect as well as a finished one; SO_ERROR tells which,
        // with 0 for success.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail_errno(errno);
        if (err != 0) return fail_errno(err);
    }
    // Non-blocking mode served only the bounded connect; the caller gets a blocking socket.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) return fail_errno(errno);
    return fd;
}

Result<Fd> unix_connect(const fs::path& path, std::chrono::steady_clock::time_point deadline) {
    // The file is held without following a link, and the connect goes
    // through that descriptor's own name: what is reached is the very
    // socket that was checked, whatever the path names by then.
    Fd file = TRY(open(path, O_PATH | O_NOFOLLOW));
    const struct stat st = TRY(fstat(file.get()));
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so a link shows up here and
    // not as an open error.
    if (S_ISLNK(st.st_mode)) {
        return std::unexpected(Error("it is a link, not a socket").with_kind(std::string(kNotASocket)));
    }
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(Error("it is no socket").with_kind(std::string(kNotASocket)));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // This short name always fits sun_path, so the length of the caller's path does not matter.
    // The file descriptor must stay open until the last connect through it.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d", file.get());
    const auto* a = reinterpret_cast<const sockaddr*>(&addr);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return fail_errno(errno);
    if (::connect(fd.get(), a, socklen_t(sizeof addr)) == 0) return fd;
    // A server that does not accept fills its backlog: then the connect
    // waits for room.
    if (errno != EAGAIN && errno != EINPROGRESS) return fail_errno(errno);
    // The deadline is an absolute time, shared by every retry. It is first tested here, so a
    // connect that succeeds at once is accepted even when the deadline has passed.
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail_errno(ETIMEDOUT);
        pollfd p{fd.get(), POLLOUT, 0};
        int n = ::poll(&p, 1, int(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno(errno);
        if (n == 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err == EAGAIN || err == EINPROGRESS) continue;
        if (err != 0) return fail_errno(err);
        // POLLOUT on a unix socket still queued for accept: ask again.
        if (::connect(fd.get(), a, socklen_t(sizeof addr)) == 0 || errno == EISCONN) return fd;
        // These three mean the connection is still not made, so the loop goes on; any other error
        // is final.
        if (errno != EAGAIN && errno != EINPROGRESS && errno != EALREADY) return fail_errno(errno);
    }
}

// Turns off Nagle's algorithm, so a small write goes out at once instead of waiting for earlier
// data to be acknowledged.
Result<void> set_tcp_nodelay(int fd) {
    int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return fail_errno(errno);
    return {};
}

Result<void> set_blocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return fail_errno(errno);
    return {};
}

Result<void> set_io_timeouts(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    // 2500 ms becomes 2 s and 500000 µs. A time-out of 0 gives an all-zero timeval, which the
    // kernel takes as no time-out at all.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail_errno(errno);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return fail_errno(errno);
    return {};
}

Result<Fd> dup_fd(int fd) {
    // Both descriptors share one open socket and its status flags: set_nonblocking on either
    // changes the mode of both.
    Fd out(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!out.valid()) return fail_errno(errno);
    return out;
}

Result<Fd> tcp_listen_any_ipv4(uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd.valid()) return fail_errno(errno);
    int one = 1;
    // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail_errno(errno);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // With port 0 the kernel picks the port; local_address and then port_of tell which.
    a.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return fail_errno(errno);
    if (::listen(fd.get(), 64) != 0) return fail_errno(errno);
    return fd;
}

Result<SocketAddress> local_address(int fd) {
    SocketAddress a;
    // The length goes in as the room available and comes back as the size of the address written.
    a.length = sizeof a.storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0) return fail_errno(errno);
    return a;
}

// An unconnected socket has no peer and fails with ENOTCONN.
Result<SocketAddress> peer_address(int fd) {
    SocketAddress a;
    a.length = sizeof a.storage;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0) return fail_errno(errno);
    return a;
}

Result<Fd> accept_connection(int listen_fd, SocketAddress* peer) {
    for (;;) {
        SocketAddress a;
        a.length = sizeof a.storage;
        // On Linux the new socket does not inherit O_NONBLOCK from the listener, so it is blocking
        // even when the listener is not.
        Fd fd(::accept4(listen_fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length, SOCK_CLOEXEC));
        if (fd.valid()) {
            if (peer) *peer = a;
            return fd;
        }
        // ECONNABORTED is a client that left while queued; the listener itself is fine, so the
        // next one is taken.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return fail_errno(errno);
    }
}

uint16_t port_of(const SocketAddress& addr) {
    if (addr.storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr.storage)->sin_port);
    if (addr.storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr.storage)->sin6_port);
    // Other families, such as Unix sockets, have no port.
    return 0;
}

Result<void> set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail_errno(errno);
    return {};
}

void set_cloexec_from(int first) {
#ifdef CLOSE_RANGE_CLOEXEC
    // One call marks the whole range; where the kernel refuses it, the walk over /proc below does
    // the same one by one.
    if (::close_range(static_cast<unsigned>(first), ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    std::error_code ec;
    std::vector<int> fds;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
        int fd = std::atoi(e.path().filename().c_str());
        if (fd >= first) fds.push_back(fd);
    }
    // The walk's own descriptor is in the list too, but is closed by now; F_GETFD then fails and
    // it is passed over.
    for (int fd : fds) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

Result<size_t> send_some(int fd, std::span<const uint8_t> data) {
    for (;;) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        // May be less than data.size(): the caller sends the rest itself.
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        return fail_errno(errno);
    }
}

Result<size_t> recv_some(int fd, std::span<uint8_t> buf) {
    for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        // For a non-empty buffer, 0 means the peer has ended its stream.
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        return fail_errno(errno);
    }
}

Result<size_t> peek_waiting(int fd, std::span<uint8_t> buf) {
    for (;;) {
        // MSG_DONTWAIT holds for this call alone, so a blocking socket keeps its mode; with
        // nothing waiting the error is EAGAIN.
        ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        return fail_errno(errno);
    }
}

bool peer_hung_up(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    for (;;) {
        int n = ::poll(&p, 1, 0);
        // poll reports POLLHUP and POLLERR without being asked. True does not mean the input is
        // drained: bytes sent before the hang-up may still be unread.
        if (n >= 0) return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        if (errno != EINTR) return false;
    }
}

void shutdown_socket(int fd, int how) { ::shutdown(fd, how); }

}  // namespace virodada::sys
