#pragma once
// A private mDNS responder for one test: a dbus-daemon of type "system" on
// its own socket (named by DBUS_SYSTEM_BUS_ADDRESS while it lives) and an
// avahi-daemon on it, as root without chroot. The daemon keeps its pid file
// and socket in a folder its build fixes (/run/avahi-daemon): it runs in a
// mount namespace of its own with a private /run, so no other daemon on the
// machine (another test run's, the system's) meets it there.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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
        // unshare and the shell each make way for the next by exec, so the
        // child is the daemon itself, signalled as such.
        auto daemon = Child::start({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                    "mount -t tmpfs -o mode=0755 virodada-test-run /run && exec \"$@\"", "sh",
                                    "avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "-f",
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
        // On a busy machine the daemon may take long to end by SIGTERM: it
        // is killed then, and its private /run goes with it.
        if (daemon_.running()) {
            (void)daemon_.signal(SIGTERM);
            auto ended = daemon_.wait_for(std::chrono::seconds(20));
            if (!ended || !*ended) {
                (void)daemon_.signal(SIGKILL);
                (void)daemon_.wait_for(std::chrono::seconds(20));
            }
        }
    }

    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }

private:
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
