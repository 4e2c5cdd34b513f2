#pragma once
// A private session bus for one test (dbus-daemon --session --nofork), set as
// DBUS_SESSION_BUS_ADDRESS while it lives, so nothing of the test reaches
// the desktop's own bus or starts one by autolaunch.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/child.hpp"
#include "testing/temp_dir.hpp"

namespace vd_test {

// The address a dbus-daemon started with --print-address=1 on a pipe prints
// (its first line); nullopt when none came within `limit`.
inline std::optional<std::string> printed_address(virodada::sys::Child& daemon,
                                                  std::chrono::steady_clock::duration limit) {
    const int fd = daemon.stdout_pipe().get();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string printed;
    while (printed.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        printed.append(buf, size_t(n));
    }
    if (printed.find('\n') == std::string::npos) return std::nullopt;
    return printed.substr(0, printed.find('\n'));
}

class SessionBus {
public:
    // `activation` false: a bus that can start no service, as a desktop
    // where nothing provides one (no key store, no portal) has it.
    explicit SessionBus(bool activation = true) {
        std::vector<std::string> args{"dbus-daemon", "--session", "--nofork", "--print-address=1"};
        if (!activation) {
            config_.emplace();
            std::filesystem::create_directories(*config_ / "services");
            write_file(*config_ / "bus.conf",
                       "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                       "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
                       "<servicedir>" + (*config_ / "services").string() + "</servicedir>"
                       "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
            args = {"dbus-daemon", "--config-file=" + (*config_ / "bus.conf").string(), "--nofork",
                    "--print-address=1"};
        }
        auto started = virodada::sys::Child::start(args,
                                                   {.in = virodada::sys::Stdio::null(),
                                                    .out = virodada::sys::Stdio::pipe(),
                                                    .err = virodada::sys::Stdio::inherit()});
        if (!started) {
            ADD_FAILURE() << started.error().to_string();
            return;
        }
        daemon_ = std::move(*started);
        auto address = printed_address(daemon_, std::chrono::seconds(20));
        EXPECT_TRUE(address) << "dbus-daemon printed no address";
        address_ = address.value_or("");
        env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
    }
    const std::string& address() const { return address_; }

private:
    std::optional<TempDir> config_;
    virodada::sys::Child daemon_;
    std::string address_;
    std::optional<ScopedEnv> env_;
};

}  // namespace vd_test
