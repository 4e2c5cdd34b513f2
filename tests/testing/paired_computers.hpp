#pragma once
// Two computers on loopback, paired by the pairing core. The host is a
// settings folder our program runs with (VIRODADA_CONFIG_DIR); the shared
// computer is a real listener in this process whose handler is the paired
// command channel. The channel runs `serve` through a small wrapper that adds
// the test pattern and notes the arguments, the paired host's name and how
// `serve` ended, so a test can tell a `serve` that finished from one that was
// killed.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sys/child.hpp"
#include "base/sys/net.hpp"
#include "libs/virodada-pairing/connect.hpp"
#include "libs/virodada-pairing/protocol.hpp"
#include "libs/virodada-pairing/service.hpp"
#include "paired/channel.hpp"
#include "paired/paired.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace vd_test {

namespace vp = virodada_pairing;

// The two ends of one authenticated paired connection, with the host as
// the shared computer's store knows it.
struct PairedLink {
    vp::protocol::Connection host;
    vp::protocol::Connection shared;
    vp::Peer host_peer;
};

class PairedComputers {
public:
    static constexpr const char* kSharedName = "shared-box";
    static constexpr const char* kHostName = "host-box";

    explicit PairedComputers(const std::filesystem::path& virodada) {
        namespace fs = std::filesystem;
        fs::create_directories(host_dir());
        fs::create_directories(shared_dir());
        write_file(wrapper(), "#!/bin/sh\n"
                              "printf '%s|%s\\n' \"$*\" \"${VIRODADA_PAIRED_HOST-unset}\" >> '" +
                                  (dir_ / "serve-args").string() +
                                  "'\n"
                                  // The channel kills the wrapper where it would kill serve; serve
                                  // goes with it, as it would, and does not hold its pipes open.
                                  "setpriv --pdeathsig KILL -- \"" +
                                  virodada.string() + "\" \"$@\" --test-pattern\ns=$?\necho $s >> '" +
                                  (dir_ / "serve-status").string() +
                                  "'\n"
                                  // A signal that ended serve ends the wrapper too.
                                  "if [ $s -gt 128 ]; then kill -$((s - 128)) $$; fi\nexit $s\n");
        fs::permissions(wrapper(), fs::perms::owner_all);
        auto host = vp::Store::open(host_dir() / "paired-computers.json");
        auto shared = vp::Store::open(shared_dir() / "paired-computers.json");
        if (!host || !shared) {
            failure_ = "could not open the stores";
            return;
        }
        host_.emplace(std::move(*host));
        shared_->store = std::move(*shared);
        auto channel = virodada::paired::handler(wrapper());
        auto started = vp::Service::start_on(
            shared_, kSharedName,
            [this, channel](vp::protocol::Connection c, vp::Peer p, vp::StopFlag s) {
                vp::Handler h;
                {
                    std::lock_guard lock(mu_);
                    h = override_ ? override_ : channel;
                }
                return h(std::move(c), std::move(p), std::move(s));
            },
            0);
        if (!started) {
            failure_ = started.error().to_string();
            return;
        }
        service_ = std::move(*started);
        auto code = service_->share();
        auto peer = virodada::paired::pair_at_addresses({address()}, code.value_or(""),
                                                        vp::new_introduction(host_->data(), kHostName));
        if (!peer) {
            failure_ = peer.error();
            return;
        }
        if (auto added = host_->add(*peer); !added) {
            failure_ = added.error().to_string();
            return;
        }
        identity_ = peer->identity();
        std::optional<vp::PairingOutcome> outcome;
        wait_until([&] { return (outcome = service_->take_pairing_result()).has_value(); });
        if (!outcome || !outcome->success) failure_ = "the shared computer did not save the pairing";
    }

    const std::optional<std::string>& failure() const { return failure_; }
    std::filesystem::path host_dir() const { return dir_ / "host"; }
    std::filesystem::path shared_dir() const { return dir_ / "shared"; }
    std::filesystem::path wrapper() const { return dir_ / "serve-wrapper"; }
    std::string address() const { return "127.0.0.1:" + std::to_string(service_ ? service_->port() : 0); }
    // The shared computer's identity as the host stores it.
    const std::string& identity() const { return identity_; }

    // What the shared computer's listener runs for a paired connection
    // instead of the channel, until reset.
    void override_handler(vp::Handler h) {
        std::lock_guard lock(mu_);
        override_ = std::move(h);
    }

    // One line per `serve` the channel ran: its arguments and the paired
    // host's name ("unset" without one).
    std::vector<std::string> serve_runs() const { return lines(dir_ / "serve-args"); }
    // One exit status per `serve` that ended by itself (a killed wrapper
    // writes none).
    std::vector<std::string> serve_statuses() const { return lines(dir_ / "serve-status"); }

    // The processes of `serve` this listener's wrappers started.
    std::vector<pid_t> serve_processes() const {
        std::vector<pid_t> out;
        for (pid_t wrapper : children_of(::getpid())) {
            for (pid_t serve : children_of(wrapper)) out.push_back(serve);
        }
        return out;
    }

    // A connection made directly, without the listener, so a test can speak
    // as either end.
    std::optional<PairedLink> link() {
        auto listener = virodada::sys::tcp_listen_any_ipv4(0);
        if (!listener) return std::nullopt;
        const uint16_t port = virodada::sys::port_of(*virodada::sys::local_address(listener->get()));
        std::optional<vp::protocol::Accepted> accepted;
        std::thread side([&] {
            auto fd = virodada::sys::accept_connection(listener->get(), nullptr);
            if (!fd || !vp::prepare_stream(fd->get())) return;
            uint8_t kind = 0;
            auto n = virodada::sys::recv_some(fd->get(), {&kind, 1});
            if (!n || *n != 1) return;
            std::optional<vp::Store> copy;
            {
                std::lock_guard lock(shared_->mu);
                copy = shared_->store;
            }
            if (auto a = vp::protocol::accept(std::move(*fd), *copy)) accepted.emplace(std::move(*a));
        });
        std::optional<vp::protocol::Connection> host;
        if (auto fd = virodada_pairing::tcp_connect("127.0.0.1:" + std::to_string(port))) {
            if (auto c = vp::protocol::connect(std::move(*fd), host_->data(), shared_peer())) host.emplace(std::move(*c));
        }
        side.join();
        if (!host || !accepted) return std::nullopt;
        std::lock_guard lock(shared_->mu);
        for (const auto& p : shared_->store.data().peers) {
            if (p.key == accepted->initiator) return PairedLink{std::move(*host), std::move(accepted->connection), p};
        }
        return std::nullopt;
    }

private:
    vp::Peer shared_peer() const {
        for (const auto& p : host_->data().peers) {
            if (p.identity() == identity_) return p;
        }
        return {};
    }

    static std::vector<std::string> lines(const std::filesystem::path& p) {
        std::vector<std::string> out;
        std::istringstream in(read_file(p));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    static std::vector<pid_t> children_of(pid_t parent) {
        namespace fs = std::filesystem;
        std::vector<pid_t> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            // "pid (comm) state ppid …"; comm may hold spaces, so read after
            // its closing parenthesis.
            const std::string stat = read_file(e.path() / "stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 1));
            std::string state;
            pid_t ppid = 0;
            rest >> state >> ppid;
            if (ppid == parent) out.push_back(std::stoi(name));
        }
        return out;
    }

    TempDir dir_;
    std::optional<vp::Store> host_;
    std::shared_ptr<vp::SharedStore> shared_ = std::make_shared<vp::SharedStore>();
    std::mutex mu_;
    vp::Handler override_;
    // Last, so the listener stops before what its handler uses goes.
    std::unique_ptr<vp::Service> service_;
    std::string identity_;
    std::optional<std::string> failure_;
};

}  // namespace vd_test
