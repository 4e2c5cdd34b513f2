#pragma once
// A relay between X clients and an X server that counts the requests the
// clients send. It listens on a socket file of its own, "X<n>" in a private
// folder, as the server's is named in /tmp/.X11-unix, so a client given that
// folder as the place of the server's sockets reaches the server through
// it. The client's stream is read by the protocol's own lengths: the
// connection set-up (12 bytes, then the authorisation's name and data, each
// padded to 4), then requests of a 4-byte header whose length counts 4-byte
// units, or, when that length is 0 (BIG-REQUESTS), a 32-bit length after
// it. What the server sends goes back unread. It stands alone (the capture
// benchmarks use it too).

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>


namespace vd_test {

class XRequestCounter {
public:
    // `display` names a display of this computer (":N"). The relay's socket
    // is in a private folder, or, given `as`, is the one of the display
    // ":as" in `server_folder` (for clients that look in no other folder).
    explicit XRequestCounter(const std::string& display, std::filesystem::path server_folder = "/tmp/.X11-unix",
                             std::optional<int> as = std::nullopt)
        : server_(server_folder / ("X" + display.substr(display.find(':') + 1))) {
        std::filesystem::path mine;
        if (as) {
            mine = server_folder / ("X" + std::to_string(*as));
            display_ = ":" + std::to_string(*as);
            socket_ = mine;
        } else {
            char folder[] = "/tmp/virodada-x-relay.XXXXXX";
            if (!::mkdtemp(folder)) return;
            dir_ = folder;
            mine = dir_ / server_.filename();
            display_ = display;
        }
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, mine.c_str(), sizeof(a.sun_path) - 1);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            ::listen(listener_, 8) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
            return;
        }
        ok_ = true;
        thread_ = std::thread([this] { relay(); });
    }
    ~XRequestCounter() {
        if (thread_.joinable()) {
            const char b = 0;
            (void)!::write(stop_[1], &b, 1);
            thread_.join();
        }
        for (int fd : {listener_, stop_[0], stop_[1]}) {
            if (fd >= 0) ::close(fd);
        }
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
        if (!socket_.empty() && ok_) std::filesystem::remove(socket_, ignored);
    }
    XRequestCounter(const XRequestCounter&) = delete;
    XRequestCounter& operator=(const XRequestCounter&) = delete;

    bool ok() const { return ok_; }
    // The folder to name as the server's sockets' place, and the display
    // to name there.
    std::filesystem::path folder() const { return dir_.empty() ? socket_.parent_path() : dir_; }
    const std::string& display() const { return display_; }
    // Requests sent by every client through the relay so far.
    uint64_t requests() const { return requests_.load(); }

private:
    // One client's stream to the server, read as it passes.
    struct Stream {
        int client = -1, server = -1;
        bool set_up = false;
        bool big = false;  // reads the 32-bit length of a BIG-REQUESTS request
        std::vector<uint8_t> head;
        size_t skip = 0;
    };

    uint32_t number(const Stream& s, size_t at, size_t bytes) const {
        uint32_t v = 0;
        for (size_t i = 0; i < bytes; ++i) {
            const size_t k = little_ ? at + bytes - 1 - i : at + i;
            v = (v << 8) | s.head[k];
        }
        return v;
    }

    void read_requests(Stream& s, const uint8_t* data, size_t n) {
        static constexpr auto pad = [](uint32_t v) { return (v + 3) / 4 * 4; };
        for (size_t i = 0; i < n;) {
            if (s.skip) {
                const size_t take = std::min(s.skip, n - i);
                s.skip -= take;
                i += take;
                continue;
            }
            s.head.push_back(data[i++]);
            if (!s.set_up) {
                if (s.head.size() < 12) continue;
                little_ = s.head[0] == 'l';
                s.skip = pad(number(s, 6, 2)) + pad(number(s, 8, 2));
                s.set_up = true;
                s.head.clear();
                continue;
            }
            if (s.head.size() == 4) {
                const uint32_t units = number(s, 2, 2);
                if (units == 0) continue;  // a 32-bit length follows
                requests_++;
                s.skip = size_t(units) * 4 - 4;
                s.head.clear();
            } else if (s.head.size() == 8) {
                requests_++;
                s.skip = size_t(number(s, 4, 4)) * 4 - 8;
                s.head.clear();
            }
        }
    }

    static bool pass(int from, int to, std::vector<uint8_t>& buf, size_t& got) {
        const ssize_t n = ::read(from, buf.data(), buf.size());
        if (n <= 0) return false;
        got = size_t(n);
        for (size_t sent = 0; sent < got;) {
            // A peer gone mid-write is an end, not a SIGPIPE that kills the test.
            const ssize_t w = ::send(to, buf.data() + sent, got - sent, MSG_NOSIGNAL);
            if (w <= 0) return false;
            sent += size_t(w);
        }
        return true;
    }

    void relay() {
        std::vector<std::unique_ptr<Stream>> streams;
        std::vector<uint8_t> buf(1 << 16);
        for (;;) {
            std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (const auto& s : streams) {
                fds.push_back({s->client, POLLIN, 0});
                fds.push_back({s->server, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) break;
            const size_t polled = streams.size();
            if (fds[1].revents & POLLIN) {
                const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                const int sv = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un a{};
                a.sun_family = AF_UNIX;
                std::strncpy(a.sun_path, server_.c_str(), sizeof(a.sun_path) - 1);
                if (c >= 0 && sv >= 0 && ::connect(sv, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
                    auto s = std::make_unique<Stream>();
                    s->client = c, s->server = sv;
                    streams.push_back(std::move(s));
                } else {
                    for (int fd : {c, sv}) {
                        if (fd >= 0) ::close(fd);
                    }
                }
            }
            for (size_t k = 0; k < polled; ++k) {
                Stream& s = *streams[k];
                const short from_client = fds[2 + 2 * k].revents, from_server = fds[3 + 2 * k].revents;
                bool open = true;
                size_t got = 0;
                if (from_client & (POLLIN | POLLHUP | POLLERR)) {
                    open = pass(s.client, s.server, buf, got);
                    if (open) read_requests(s, buf.data(), got);
                }
                if (open && (from_server & (POLLIN | POLLHUP | POLLERR))) open = pass(s.server, s.client, buf, got);
                if (!open) {
                    ::close(s.client);
                    ::close(s.server);
                    s.client = s.server = -1;
                }
            }
            std::erase_if(streams, [](const auto& s) { return s->client < 0; });
        }
        for (const auto& s : streams) {
            ::close(s->client);
            ::close(s->server);
        }
    }

    std::filesystem::path dir_, socket_;
    std::string display_;
    std::filesystem::path server_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    bool ok_ = false;
    bool little_ = true;
    std::atomic<uint64_t> requests_{0};
    std::thread thread_;
};

}  // namespace vd_test
