#pragma once
// A private mDNS responder for one test: a dbus-daemon of type "system" on
// its own socket (named by DBUS_SYSTEM_BUS_ADDRESS while it lives) and an
// avahi-daemon on it, as root without chroot. The daemon's pid file is fixed,
// so tests that use this share the ctest lock "avahi".

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/sys/child.hpp"
#include "testing/temp_dir.hpp"

namespace vd_test {

class AvahiDaemon {
public:
    AvahiDaemon() {
        const std::string socket = (dir_ / "system_bus").string();
        write_file(dir_ / "bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" + socket + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
)");
        write_file(dir_ / "avahi.conf", "[server]\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n"
                                        "ratelimit-interval-usec=0\n[publish]\npublish-hinfo=no\n"
                                        "publish-workstation=no\n[reflector]\n[rlimits]\n");
        using virodada::sys::Child;
        using virodada::sys::Stdio;
        auto bus = Child::start({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
                                 "--print-address=1"},
                                {.in = Stdio::null(), .out = Stdio::pipe(), .err = Stdio::null()});
        if (!bus) {
            ADD_FAILURE() << bus.error().to_string();
            return;
        }
        bus_ = std::move(*bus);
        if (read_until(bus_.stdout_pipe().get(), "\n").empty()) {
            ADD_FAILURE() << "the private system bus printed no address";
            return;
        }
        address_ = "unix:path=" + socket;
        env_.emplace("DBUS_SYSTEM_BUS_ADDRESS", address_);
        remove_stale_pid_file();
        auto daemon = Child::start({"avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "-f",
                                    (dir_ / "avahi.conf").string()},
                                   {.in = Stdio::null(), .out = Stdio::pipe(), .err = Stdio::as_stdout(),
                                    .env = {{"DBUS_SYSTEM_BUS_ADDRESS", address_}}});
        if (!daemon) {
            ADD_FAILURE() << daemon.error().to_string();
            return;
        }
        daemon_ = std::move(*daemon);
        std::string log = read_until(daemon_.stdout_pipe().get(), "Server startup complete");
        ready_ = log.find("Server startup complete") != std::string::npos;
        EXPECT_TRUE(ready_) << "avahi-daemon did not start:\n" << log;
    }

    ~AvahiDaemon() {
        // The daemon removes its pid file when it ends by SIGTERM. On a busy
        // machine it may take long; one still running would keep the next
        // test's daemon from starting, so it is killed and its file removed.
        if (daemon_.running()) {
            (void)daemon_.signal(SIGTERM);
            auto ended = daemon_.wait_for(std::chrono::seconds(20));
            if (!ended || !*ended) {
                (void)daemon_.signal(SIGKILL);
                (void)daemon_.wait_for(std::chrono::seconds(20));
                std::error_code ec;
                std::filesystem::remove(kPidFile, ec);
            }
        }
    }

    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }

private:
    static constexpr const char* kPidFile = "/run/avahi-daemon/pid";

    // A daemon killed with its test leaves its pid file, and the daemon
    // refuses to start while that pid names a live process, which after a
    // while may be any process. Under the "avahi" lock no daemon of ours
    // runs now, so a file naming anything but a live avahi-daemon goes.
    static void remove_stale_pid_file() {
        std::ifstream in(kPidFile);
        long pid = 0;
        if (!(in >> pid) || pid <= 0) return;
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        if (comm >> name && name == "avahi-daemon") return;
        std::error_code ec;
        std::filesystem::remove(kPidFile, ec);
    }

    // What `fd` gave until `marker` appeared, the stream ended or 20 s passed.
    static std::string read_until(int fd, std::string_view marker) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (got.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        return got;
    }

    TempDir dir_;
    virodada::sys::Child bus_;
    virodada::sys::Child daemon_;
    std::string address_;
    std::optional<ScopedEnv> env_;
    bool ready_ = false;
};

}  // namespace vd_test
