// Where the session bus is looked for, and that nothing starts one when
// there is none: a real listening socket stands for the user's bus.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/dbus/address.hpp"
#include "platform/dbus/bus.hpp"
#include "testing/temp_dir.hpp"

namespace virodada::platform::dbus {
namespace {

using vd_test::ScopedEnv;
using vd_test::TempDir;
namespace fs = std::filesystem;

// A bound Unix socket at `path`, as dbus-daemon leaves one.
int listen_at(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    return fd;
}

TEST(SessionAddress, FoundWhereTheSessionSaysAndNeverStarted) {
    TempDir with_bus, without_bus;
    const int sock = listen_at((with_bus / "bus").string());
    vd_test::write_file(without_bus / "bus", "not a socket");
    struct Case {
        std::optional<std::string> address, runtime;
        std::string want;  // the address, or "!" and the start of the error
    };
    const std::vector<Case> cases = {
        {"unix:path=/run/user/1000/bus", with_bus.path().string(), "unix:path=/run/user/1000/bus"},
        {std::nullopt, with_bus.path().string(), "unix:path=" + (with_bus / "bus").string()},
        {"", with_bus.path().string(), "unix:path=" + (with_bus / "bus").string()},
        {"disabled:", with_bus.path().string(), "!no session bus: DBUS_SESSION_BUS_ADDRESS is \"disabled:\""},
        {std::nullopt, without_bus.path().string(), "!no session bus"},
        {std::nullopt, std::nullopt, "!no session bus"},
        {std::nullopt, "relative", "!no session bus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address.value_or("(unset)") + " / " + c.runtime.value_or("(unset)"));
        ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
        auto got = session_address();
        if (c.want.starts_with("!")) {
            ASSERT_FALSE(got) << *got;
            EXPECT_TRUE(got.error().message().starts_with(c.want.substr(1))) << got.error().message();
        } else {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, c.want);
        }
    }
    ::close(sock);
}

// A socket's address keeps what D-Bus reads as syntax out of its path.
TEST(SessionAddress, ASocketsAddressEscapesWhatDBusReadsAsSyntax) {
    const std::pair<std::string, std::string> cases[] = {
        {"/run/user/1000/bus", "unix:path=/run/user/1000/bus"},
        {"/tmp/a b;c/bus", "unix:path=/tmp/a%20b%3bc/bus"},
        {"/tmp/a\\b,c=d/bus", "unix:path=/tmp/a%5cb%2cc%3dd/bus"},
        {"/tmp/ünï~*/bus", "unix:path=/tmp/%c3%bcn%c3%af%7e*/bus"},
    };
    for (const auto& [path, address] : cases) EXPECT_EQ(socket_address(path), address) << path;

    // The user bus in the runtime folder is named the same way.
    TempDir odd;
    const fs::path runtime = odd / "run time,1";
    fs::create_directories(runtime);
    const int sock = listen_at((runtime / "bus").string());
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv at("XDG_RUNTIME_DIR", runtime.string());
    EXPECT_EQ(session_address().value_or(""), socket_address(runtime / "bus"));
    EXPECT_NE(socket_address(runtime / "bus").find("run%20time%2c1/bus"), std::string::npos);
    ::close(sock);
}

// Opening a bus where there is none fails in words at once; GLib would
// otherwise run dbus-launch.
TEST(SessionAddress, OpeningWithoutABusFailsAtOnce) {
    TempDir empty;
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv runtime("XDG_RUNTIME_DIR", empty.path().string());
    auto bus = Bus::open("vd-test-bus", [](GDBusConnection*) -> Result<void> { return {}; });
    ASSERT_FALSE(bus);
    EXPECT_NE(fmt::format("{:#}", bus.error()).find("no session bus"), std::string::npos);
}

}  // namespace
}  // namespace virodada::platform::dbus
