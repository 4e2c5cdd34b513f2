#pragma once
// A real OpenSSH server for the remote tests: sshd on 127.0.0.1 on a free
// port, with its own host key and configuration, key-only login for the
// user running the tests with a key made here. An `ssh` wrapper first on
// PATH points the real client at it. Its sessions see the test X server
// through DISPLAY, or, as an ordinary sshd's do, get no DISPLAY at all.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/sys/child.hpp"
#include "testing/desktop.hpp"
#include "testing/temp_dir.hpp"

namespace vd_test {

class SshServer {
public:
    struct Options {
        // Sessions get the tests' DISPLAY and XAUTHORITY.
        bool pass_display = true;
        // More NAME=value settings for every session.
        std::vector<std::string> env;
        // More lines for sshd's configuration and for the client's.
        std::vector<std::string> sshd_lines, client_lines;
    };

    SshServer() : SshServer(Options{}) {}
    explicit SshServer(const Options& o) {
        namespace fs = std::filesystem;
        using virodada::sys::Stdio;
        const fs::path d = dir_.path();
        if (!fs::exists("/usr/sbin/sshd")) {
            failure_ = "needs openssh-server (scripts/install-deps)";
            return;
        }
        for (const char* key : {"host", "client"}) {
            auto r = virodada::sys::run_to_completion(
                {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (d / key).string()});
            if (!r || !r->status.success()) {
                failure_ = "ssh-keygen failed";
                return;
            }
        }
        fs::copy_file(d / "client.pub", d / "authorized_keys");
        port_ = free_port();
        std::string env_line = "SetEnv";
        for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
            if (!o.pass_display) break;
            if (const char* v = std::getenv(name); v && *v) env_line += std::string(" ") + name + "=" + v;
        }
        for (const auto& e : o.env) env_line += " " + e;
        // The remote program is a sanitizer build too; its leak report is
        // not what these tests look at.
        env_line += " ASAN_OPTIONS=detect_leaks=0";
        // A home of its own: the remote side is a clean account, whatever the
        // login shell's start-up files of the real one do.
        fs::create_directories(d / "home");
        env_line += " HOME=" + (d / "home").string();
        write_file(d / "sshd_config",
                   "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + (d / "host").string() +
                       "\nPidFile none\nAuthorizedKeysFile " + (d / "authorized_keys").string() +
                       "\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                       "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\nPrintMotd no\n"
                       "LogLevel ERROR\n" + env_line + "\n" + lines(o.sshd_lines));
        write_file(d / "ssh_config", "Host 127.0.0.1\n  Port " + std::to_string(port_) + "\n  IdentityFile " +
                                         (d / "client").string() + "\n  IdentitiesOnly yes\n  UserKnownHostsFile " +
                                         (d / "known_hosts").string() + "\n  StrictHostKeyChecking accept-new\n  LogLevel ERROR\n" + lines(o.client_lines, "  "));
        fs::create_directories(d / "bin");
        write_file(d / "bin" / "ssh", "#!/bin/sh\nexec /usr/bin/ssh -F '" + (d / "ssh_config").string() + "' \"$@\"\n");
        fs::permissions(d / "bin" / "ssh", fs::perms::owner_all);
        fs::create_directories("/run/sshd");
        auto s = virodada::sys::Child::start({"/usr/sbin/sshd", "-D", "-e", "-f", (d / "sshd_config").string()},
                                             {.in = Stdio::null(), .out = Stdio::file(d / "sshd.log"),
                                              .err = Stdio::as_stdout()});
        if (!s) {
            failure_ = "start sshd: " + s.error().to_string();
            return;
        }
        sshd_ = std::move(*s);
        if (!wait_until([&] { return accepts(); }, 20s)) failure_ = "sshd did not listen: " + read_file(d / "sshd.log");
        path_env_.emplace("PATH", (d / "bin").string() + ":" + std::getenv("PATH"));
    }
    ~SshServer() = default;

    const std::optional<std::string>& failure() const { return failure_; }
    std::string login() const { return user() + "@127.0.0.1"; }
    // PATH for a program that is to reach this server.
    std::string path_env() const { return (dir_.path() / "bin").string() + ":" + std::getenv("PATH"); }
    const TempDir& dir() const { return dir_; }
    // The HOME of every session.
    std::filesystem::path home() const { return dir_.path() / "home"; }

    static std::string user() {
        const char* u = std::getenv("USER");
        return u && *u ? u : "root";
    }

private:
    static std::string lines(const std::vector<std::string>& ls, const std::string& indent = "") {
        std::string out;
        for (const auto& l : ls) out += indent + l + "\n";
        return out;
    }
    static int free_port() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        return ntohs(a.sin_port);
    }
    bool accepts() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }

    TempDir dir_;
    int port_ = 0;
    virodada::sys::Child sshd_;
    std::optional<ScopedEnv> path_env_;
    std::optional<std::string> failure_;
};

}  // namespace vd_test
