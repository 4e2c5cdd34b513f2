#pragma once
// Two computers on loopback for the listener's tests: a real listener with
// its own store on one side, raw connections and the host's first message on
// the other.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/sys/net.hpp"
#include "libs/virodada-pairing/connect.hpp"
#include "libs/virodada-pairing/crypto/spake2.hpp"
#include "libs/virodada-pairing/service.hpp"
#include "testing/temp_dir.hpp"

namespace listener_fixture {

namespace vp = virodada_pairing;
namespace sys = virodada::sys;
namespace fs = std::filesystem;

struct Computer {
    vd_test::TempDir dir;
    std::shared_ptr<vp::SharedStore> shared = std::make_shared<vp::SharedStore>();
    std::string name;

    explicit Computer(std::string n, const Computer* same_identity_as = nullptr) : name(std::move(n)) {
        if (same_identity_as) fs::copy_file(same_identity_as->file(), file());
        auto s = vp::Store::open(file());
        EXPECT_TRUE(s) << s.error().message();
        shared->store = std::move(*s);
    }
    fs::path file() const { return dir / "paired-computers.json"; }
    vp::Store& store() { return shared->store; }
    vp::Introduction intro() { return vp::new_introduction(store().data(), name); }
};

// Answers each message with kind + 1 and the same payload until the host finishes.
inline vp::Handler echo() {
    return [](vp::protocol::Connection c, vp::Peer, vp::StopFlag stop) -> virodada::Result<void> {
        while (!stop->load()) {
            auto m = c.receiver.receive();
            if (!m) return vp::is_end_of_stream(m.error()) ? virodada::Result<void>() : std::unexpected(m.error());
            TRY(c.sender.send(m->kind + 1, m->payload));
        }
        return {};
    };
}

inline std::unique_ptr<vp::Service> listen(Computer& c, vp::Handler h = echo()) {
    auto s = vp::Service::start_on(c.shared, c.name, std::move(h), 0);
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
}

// A sharing computer with an open code, and a host to pair with it.
struct OpenCode {
    Computer remote{"remote-box"};
    Computer host{"host-box"};
    std::unique_ptr<vp::Service> svc;
    std::string code;

    explicit OpenCode(vp::Handler h = echo()) : svc(listen(remote, std::move(h))) {
        auto c = svc->share();
        EXPECT_TRUE(c);
        code = c.value_or("");
    }
};

inline std::string where(const vp::Service& s) { return "127.0.0.1:" + std::to_string(s.port()); }

inline sys::Fd raw_connect(const vp::Service& s) {
    auto fd = vp::tcp_connect(where(s));
    EXPECT_TRUE(fd) << fd.error().message();
    return std::move(*fd);
}

// A connection from another loopback address, which the listener tells apart.
inline sys::Fd connect_from(const char* source, uint16_t port) {
    sys::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &a.sin_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

inline void send_bytes(int fd, const std::vector<uint8_t>& b) {
    ASSERT_TRUE(sys::write_all(fd, std::span<const std::byte>(reinterpret_cast<const std::byte*>(b.data()), b.size())));
}

// How long until the listener closes this connection.
inline std::chrono::milliseconds time_to_close(int fd) {
    auto start = std::chrono::steady_clock::now();
    uint8_t b;
    while (true) {
        auto n = sys::recv_some(fd, {&b, 1});
        if (!n || *n == 0) break;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

inline std::vector<uint8_t> host_spake2_message(const std::string& code) {
    auto s = vp::Spake2::start(vp::Spake2::Side::A, vp::bytes_of(code), vp::bytes_of(vp::kHostIdentity),
                               vp::bytes_of(vp::kRemoteIdentity));
    std::vector<uint8_t> out = {0x01, 0x00, 33};
    out.insert(out.end(), s->message().begin(), s->message().end());
    return out;
}

}  // namespace listener_fixture
