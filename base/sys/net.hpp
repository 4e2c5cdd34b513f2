#pragma once
// TCP and Unix sockets, wrapped once like the rest of sys: close-on-exec
// descriptors, errno as Error values, and no SIGPIPE from a peer that went
// away.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/sys.hpp"

namespace virodada::sys {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    std::string text() const;  // "127.0.0.1:1935", "[::1]:1935", "[fe80::1%eth0]:1935"
};

// The system resolver; addresses in the order it gives them.
Result<std::vector<SocketAddress>> resolve_tcp(const std::string& host, uint16_t port);

// Connects a blocking TCP socket, giving up after `timeout` (ETIMEDOUT).
Result<Fd> tcp_connect(const SocketAddress& addr, std::chrono::milliseconds timeout);

// Connects a non-blocking stream socket to the Unix socket file at `path`
// itself, never to what a link there names: a link fails with kind
// kNotASocket, as does any other file that is no socket. A server whose
// backlog is full is waited for until `deadline` (ETIMEDOUT); one that is
// gone leaves its file refusing (ECONNREFUSED).
inline constexpr std::string_view kNotASocket = "not-a-socket";
Result<Fd> unix_connect(const fs::path& path, std::chrono::steady_clock::time_point deadline);

Result<void> set_tcp_nodelay(int fd);
Result<void> set_blocking(int fd);
// Read and write time-outs of a blocking socket (SO_RCVTIMEO, SO_SNDTIMEO);
// a read or write that waits longer fails with EAGAIN.
Result<void> set_io_timeouts(int fd, std::chrono::milliseconds timeout);
// A second descriptor for the same socket, close-on-exec.
Result<Fd> dup_fd(int fd);
// A listening IPv4 TCP socket on all interfaces at `port` (0: a free port),
// with SO_REUSEADDR, close-on-exec.
Result<Fd> tcp_listen_any_ipv4(uint16_t port);
// The address a socket is bound to, or its peer's.
Result<SocketAddress> local_address(int fd);
Result<SocketAddress> peer_address(int fd);
// Accepts one pending connection (close-on-exec, blocking); a listening
// socket in non-blocking mode gives an error whose would_block() is true when
// none is pending.
Result<Fd> accept_connection(int listen_fd, SocketAddress* peer);
// The port of an address, host byte order.
uint16_t port_of(const SocketAddress& addr);
Result<void> set_nonblocking(int fd);
// Marks every open descriptor from `first` up close-on-exec (inherited ones
// included), so that nothing leaks into a program started later.
void set_cloexec_from(int first);
// Whether the descriptor is open (F_GETFD succeeds).
bool fd_is_open(int fd);

// One send/recv; EAGAIN comes back as an error whose would_block() is true.
Result<size_t> send_some(int fd, std::span<const uint8_t> data);
Result<size_t> recv_some(int fd, std::span<uint8_t> buf);
// What has arrived so far, left in place and without waiting; 0 is the
// peer's end of stream.
Result<size_t> peek_waiting(int fd, std::span<uint8_t> buf);
// Whether the peer has closed or shut down its side (without waiting).
bool peer_hung_up(int fd);
void shutdown_socket(int fd, int how);

}  // namespace virodada::sys
