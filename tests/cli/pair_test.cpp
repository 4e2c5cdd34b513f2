// `virodada pair` as a subprocess: two computers are two configuration
// folders on loopback, with a private mDNS daemon for `nearby`.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/child.hpp"
#include "base/sys/net.hpp"
#include "portal/portal.hpp"
#include "testing/avahi_daemon.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace {

namespace fs = std::filesystem;
using virodada::sys::Child;
using virodada::sys::Stdio;

const fs::path kVirodada = fs::path(VD_BUILD_DIR) / "src/main/virodada";

// A port nobody listens on right now.
uint16_t free_port() {
    auto fd = virodada::sys::tcp_listen_any_ipv4(0);
    EXPECT_TRUE(fd);
    return virodada::sys::port_of(*virodada::sys::local_address(fd->get()));
}

struct Computer {
    vd_test::TempDir home;
    std::vector<virodada::sys::EnvChange> env() const {
        return {{"XDG_CONFIG_HOME", (home / "config").string()}, {"HOME", home.path().string()}};
    }
};

struct Ran {
    int status = -1;
    std::string out, err;
};

Ran pair(const Computer& c, std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(kVirodada.string());
    argv.push_back("pair");
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = virodada::sys::run_to_completion(argv, {.in = Stdio::null(), .env = c.env()});
    EXPECT_TRUE(r) << r.error().to_string();
    if (!r) return {};
    return {r->status.shell_code(), r->out, r->err};
}

// `pair share` running in the background, its output in files.
class Sharing {
public:
    Sharing(const Computer& c, std::vector<std::string> args, std::vector<std::string> prefix = {})
        : out_(dir_ / "out"), err_(dir_ / "err") {
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {kVirodada.string(), "pair", "share"});
        argv.insert(argv.end(), args.begin(), args.end());
        auto started = Child::start(argv, {.in = Stdio::null(), .out = Stdio::file(out_), .err = Stdio::file(err_),
                                           .env = c.env()});
        EXPECT_TRUE(started) << started.error().to_string();
        if (started) child_ = std::move(*started);
    }
    std::string out() const { return vd_test::read_file(out_); }
    std::string err() const { return vd_test::read_file(err_); }
    // The code the command printed first, once it has.
    std::string code() {
        std::smatch m;
        std::string text;
        EXPECT_TRUE(vd_test::wait_until([&] {
            text = out();
            return text.find("On the other computer") != std::string::npos;
        })) << "no code printed: " << text << err();
        if (std::regex_search(text, m, std::regex("Code: (\\d{3}) (\\d{3})\n"))) return m[1].str() + m[2].str();
        ADD_FAILURE() << text;
        return {};
    }
    bool running() {
        auto st = child_.try_wait();
        return st && !*st;
    }
    int wait() {
        auto st = child_.wait_for(std::chrono::seconds(30));
        EXPECT_TRUE(st && *st) << "share did not end";
        return st && *st ? (*st)->shell_code() : -1;
    }

private:
    vd_test::TempDir dir_;
    fs::path out_, err_;
    Child child_;
};

std::string identity_in(const std::string& list_line) {
    auto tab = list_line.find('\t');
    return list_line.substr(tab + 1, 64);
}

// Namespaces of their own (a host name, an empty network) need root.
bool can_unshare(const char* flag) {
    auto r = virodada::sys::run_to_completion({"unshare", flag, "true"}, {.in = Stdio::null()});
    return r && r->status.success();
}

class PairCommand : public ::testing::Test {
protected:
    // Only the tests' own responder is reached (none, until one starts).
    vd_test::TempDir bus_dir;
    vd_test::ScopedEnv bus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (bus_dir / "none").string()};
    Computer a, b;
};

TEST_F(PairCommand, ShareAndPairWithThenListAndRemove) {
    if (!can_unshare("-u")) GTEST_SKIP() << "unshare -u is not permitted here";
    const uint16_t port = free_port();
    // A host name with a space and a quote, which the headless hint must
    // quote for the shell.
    Sharing share(a, {"--port", std::to_string(port), "--wait", "60"},
                  {"unshare", "-u", "sh", "-c", "printf %s \"$0\" > /proc/sys/kernel/hostname && exec \"$@\"", "Ada's desk"});
    const std::string code = share.code();
    const std::string out = share.out();
    EXPECT_NE(out.find("This computer: Ada's desk\n"), std::string::npos) << out;
    EXPECT_NE(out.find(fmt::format("Port: {}\n", port)), std::string::npos) << out;

    const std::string address = fmt::format("127.0.0.1:{}", port);
    Ran with = pair(b, {"with", address, code.substr(0, 3) + " " + code.substr(3)});
    ASSERT_EQ(with.status, 0) << with.err;
    EXPECT_EQ(with.out, fmt::format("Ada's desk is paired at {}. Choose its display when starting a take in "
                                    "Virodada.\nHeadless: virodada record --secs 30 --remote 'Ada'\\''s desk' "
                                    "--remote-from 0 --remote-until 30\n",
                                    address));
    EXPECT_EQ(share.wait(), 0) << share.err();
    EXPECT_NE(share.out().find(" is paired. Sharing stays on; open Virodada here to be recorded.\n"),
              std::string::npos)
        << share.out();

    Ran list_a = pair(a, {"list"});
    Ran list_b = pair(b, {"list"});
    ASSERT_EQ(list_a.status, 0) << list_a.err;
    ASSERT_EQ(list_b.status, 0) << list_b.err;
    EXPECT_TRUE(list_a.out.starts_with("sharing: on\n")) << list_a.out;
    EXPECT_TRUE(list_a.out.ends_with("\tmay record this screen\n")) << list_a.out;
    EXPECT_TRUE(list_b.out.starts_with("sharing: off\nAda's desk\t")) << list_b.out;
    EXPECT_TRUE(list_b.out.ends_with(fmt::format("\t{}\tpaired\n", address))) << list_b.out;

    // B forgets A by identity; A forgets B by its name.
    const std::string a_id = identity_in(list_b.out.substr(list_b.out.find('\n') + 1));
    Ran gone = pair(b, {"remove", a_id});
    EXPECT_EQ(gone.status, 0) << gone.err;
    EXPECT_EQ(gone.out, a_id + " removed\n");
    const std::string line_a = list_a.out.substr(list_a.out.find('\n') + 1);
    const std::string b_name = line_a.substr(0, line_a.find('\t'));
    gone = pair(a, {"remove", b_name});
    EXPECT_EQ(gone.status, 0) << gone.err;
    EXPECT_EQ(pair(a, {"list"}).out, "sharing: on\n");
    EXPECT_EQ(pair(b, {"list"}).out, "sharing: off\n");

    Ran unknown = pair(a, {"remove", "Nobody"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("Nobody is not paired"), std::string::npos) << unknown.err;
}

TEST_F(PairCommand, ThreeWrongCodesCloseTheShareAndSharingStaysOn) {
    const uint16_t port = free_port();
    Sharing share(a, {"--port", std::to_string(port), "--wait", "240"});
    const std::string code = share.code();
    const std::string wrong = code == "000000" ? "111111" : "000000";
    // The listener pauses after each failure; attempts in a pause are not
    // counted, so keep trying until the command gives up. On a busy machine
    // each attempt (a sanitizer build's process and its key exchange) can
    // take many seconds, so both waits are long.
    EXPECT_TRUE(vd_test::wait_until([&] {
        if (!share.running()) return true;
        Ran r = pair(b, {"with", fmt::format("127.0.0.1:{}", port), wrong});
        EXPECT_EQ(r.status, 1);
        return false;
    }, std::chrono::seconds(200)));
    EXPECT_EQ(share.wait(), 1);
    EXPECT_NE(share.err().find("several attempts failed; run the command again for a new code"), std::string::npos)
        << share.err();
    EXPECT_EQ(pair(a, {"list"}).out, "sharing: on\n") << "the switch stays on after a failed share";
    EXPECT_EQ(pair(b, {"list"}).out, "sharing: off\n");
}

TEST_F(PairCommand, RefusalsBeforeAnythingIsShared) {
    // A code that is not six digits is refused before anything connects.
    for (const char* code : {"12345", "12345a", "1234567"}) {
        Ran r = pair(b, {"with", "127.0.0.1:1", code});
        EXPECT_EQ(r.status, 1) << code;
        EXPECT_NE(r.err.find("enter the six-digit code shown on the other computer"), std::string::npos) << r.err;
    }

    // The usual port taken (by this test or anyone else) without --port.
    auto usual = virodada::sys::tcp_listen_any_ipv4(45839);
    Ran busy = pair(a, {"share", "--wait", "0"});
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.err.find("port 45839 is in use by another program; pass --port to share on a different one"),
              std::string::npos)
        << busy.err;
    EXPECT_EQ(busy.out, "") << "nothing shared";
    EXPECT_EQ(pair(a, {"list"}).out, "sharing: off\n");

    // --wait 0 prints a code, then gives up; the switch stays on.
    Ran once = pair(a, {"share", "--port", std::to_string(free_port()), "--wait", "0"});
    EXPECT_EQ(once.status, 1);
    EXPECT_NE(once.out.find("Code: "), std::string::npos) << once.out;
    EXPECT_NE(once.err.find("no computer paired within 0 s"), std::string::npos) << once.err;
    EXPECT_EQ(pair(a, {"list"}).out, "sharing: on\n");
}

// Under a Wayland session, by either sign the rest of the program reads,
// `pair share` refuses at once in the app's own words: no code, no port
// taken, the switch left off.
TEST_F(PairCommand, ShareOnAWaylandDesktopRefusesBeforeAnyCode) {
    const std::vector<virodada::sys::EnvChange> sessions[] = {
        {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", std::nullopt}},
        {{"XDG_SESSION_TYPE", "tty"}, {"WAYLAND_DISPLAY", "wayland-0"}},
    };
    for (const auto& session : sessions) {
        auto env = a.env();
        env.insert(env.end(), session.begin(), session.end());
        auto r = virodada::sys::run_to_completion(
            {kVirodada.string(), "pair", "share", "--port", std::to_string(free_port()), "--wait", "30"},
            {.in = Stdio::null(), .env = env});
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->status.shell_code(), 1);
        EXPECT_EQ(r->err, "Error: " + std::string(virodada::portal::kWaylandNotShared) + "\n");
        EXPECT_EQ(r->out, "") << "no code";
        EXPECT_EQ(pair(a, {"list"}).out, "sharing: off\n");
    }
}

// A program on the other end that is not a pairing listener: it answers
// with bytes of its own, echoes what came reversed, hangs up at once, or
// says nothing; one connection each.
class OddListener {
public:
    enum class Mode { Garbage, ReversedEcho, HangUp, Silent };
    explicit OddListener(Mode mode) : fd_(*virodada::sys::tcp_listen_any_ipv4(0)) {
        port_ = virodada::sys::port_of(*virodada::sys::local_address(fd_.get()));
        thread_ = std::thread([this, mode] {
            auto conn = virodada::sys::accept_connection(fd_.get(), nullptr);
            if (!conn) return;
            const int fd = conn->get();
            timeval limit{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string got;
            char buf[256];
            auto read_some = [&](size_t want) {
                while (got.size() < want) {
                    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                    if (n <= 0) return;
                    got.append(buf, size_t(n));
                }
            };
            // What answers is sent once the kind byte, the two length
            // bytes and the 33 bytes of the first message are in, and the
            // other side is left to hang up, so that no unread byte turns
            // the close into a reset that loses the answer.
            auto answer = [&](const std::string& reply) {
                (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::shutdown(fd, SHUT_WR);
                read_some(std::string::npos);
            };
            switch (mode) {
                case Mode::Garbage:
                    read_some(36);
                    answer("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
                    break;
                case Mode::ReversedEcho:
                    read_some(36);
                    answer(std::string(got.rbegin(), got.rend()));
                    break;
                case Mode::HangUp: break;
                case Mode::Silent:
                    // Until the other side gives up.
                    read_some(std::string::npos);
                    break;
            }
        });
    }
    ~OddListener() {
        ::shutdown(fd_.get(), SHUT_RDWR);
        thread_.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    virodada::sys::Fd fd_;
    uint16_t port_ = 0;
    std::thread thread_;
};

TEST_F(PairCommand, WithSaysWhenTheOtherEndIsNoPairingListener) {
    using Mode = OddListener::Mode;
    struct Case {
        const char* what;
        Mode mode;
        std::string says;  // after the address
    } cases[] = {
        {"bytes of its own", Mode::Garbage,
         " answered, but not as Virodada does: it is not a Virodada pairing listener, or a different version."},
        {"a reversed echo", Mode::ReversedEcho,
         " answered, but not as Virodada does: it is not a Virodada pairing listener, or a different version."},
        {"a hang-up", Mode::HangUp,
         " closed the connection without an answer. If Virodada there is pausing after a failed attempt, wait a "
         "moment and try again with the code it shows now; otherwise"},
        {"silence", Mode::Silent,
         " accepted the connection but did not answer within 5 s: it is not a Virodada pairing listener, or a "
         "different version."},
    };
    for (const auto& c : cases) {
        OddListener other(c.mode);
        Ran r = pair(b, {"with", other.address(), "123456"});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find("Error: " + other.address() + c.says), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.find("pausing after a failed attempt. Wait"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(pair(b, {"list"}).out, "sharing: off\n") << c.what;
    }
}

// In a network of its own, where nothing listens: an address typed without
// a port is tried at the sharing port, and the refusal says so.
TEST_F(PairCommand, WithAnAddressAloneUsesTheSharingPort) {
    if (!can_unshare("-n")) GTEST_SKIP() << "unshare -n is not permitted here";
    const std::vector<std::string> alone = {"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$@\"", "sh"};
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1", "127.0.0.1:45839"},
        {"localhost", ":45839"},
        {"[::1]", "[::1]:45839"},
        // A link-local address is shown with its interface.
        {"fe80::1%lo", "[fe80::1%lo]:45839"},
    };
    for (const auto& [typed, tried] : cases) {
        Ran r = pair(b, {"with", typed, "123456"}, alone);
        EXPECT_EQ(r.status, 1) << typed;
        EXPECT_EQ(r.err.find("invalid"), std::string::npos) << typed << ": " << r.err;
        EXPECT_NE(r.err.find(tried), std::string::npos) << typed << ": " << r.err;
        if (std::string_view(typed) == "127.0.0.1") {
            EXPECT_NE(r.err.find("Nothing listens on port 45839 there: sharing is off on that computer, or it shares "
                                 "on another port."),
                      std::string::npos)
                << r.err;
        }
    }
}

TEST_F(PairCommand, AnAskedForPortThatIsTakenGivesWayToAFreeOne) {
    auto taken = virodada::sys::tcp_listen_any_ipv4(0);
    ASSERT_TRUE(taken);
    const uint16_t port = virodada::sys::port_of(*virodada::sys::local_address(taken->get()));
    Ran moved = pair(a, {"share", "--port", std::to_string(port), "--wait", "0"});
    EXPECT_EQ(moved.status, 1);
    EXPECT_NE(moved.err.find("no computer paired within 0 s"), std::string::npos) << moved.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(moved.out, m, std::regex("\nPort: ([0-9]+)\n"))) << moved.out;
    EXPECT_NE(m[1].str(), std::to_string(port)) << "the port the listener got is printed";
    EXPECT_GT(std::stoi(m[1].str()), 0);
}

TEST_F(PairCommand, AHugeWaitAndASecondShare) {
    const uint16_t port = free_port();
    Sharing share(a, {"--port", std::to_string(port), "--wait", "18446744073709551615"});
    share.code();
    // The single-instance lock is held: a second share fails at once.
    Ran second = pair(a, {"share", "--port", std::to_string(free_port()), "--wait", "0"});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("Virodada is open on this computer; pair from Advanced settings > Machines there"),
              std::string::npos)
        << second.err;
    EXPECT_TRUE(share.running()) << share.err();
}

TEST_F(PairCommand, NearbyListsTheSharingComputer) {
    if (!can_unshare("-n")) GTEST_SKIP() << "unshare -n is not permitted here";
    Ran none = pair(b, {"nearby", "--wait", "0"});
    EXPECT_NE(none.status, 0) << "no responder to browse with";

    vd_test::AvahiDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    none = pair(b, {"nearby", "--wait", "0"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "no computer is sharing on this network\n");

    const uint16_t port = free_port();
    Sharing share(a, {"--port", std::to_string(port), "--wait", "60"});
    share.code();
    EXPECT_EQ(share.err(), "") << "advertised";
    // This machine's own addresses are never listed as another computer's,
    // so the browsing side runs without network interfaces of its own (its
    // bus is a socket file, which it still reaches).
    std::string listed;
    EXPECT_TRUE(vd_test::wait_until([&] {
        Ran r = pair(b, {"nearby", "--wait", "1"}, {"unshare", "-n"});
        listed = r.out + r.err;
        return r.status == 0 && r.out.find(fmt::format(":{}", port)) != std::string::npos;
    }, std::chrono::seconds(30))) << listed;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(listed, m, std::regex("^([^\t]+)\t([0-9a-f]{32})\t([0-9. :]+)\n$"))) << listed;
    EXPECT_NE(m[1].str(), "(paired computers only)");
    EXPECT_NE(vd_test::read_file(a.home / "config/virodada/paired-computers.json").find(m[2].str()),
              std::string::npos)
        << "the sharing computer's discovery identity";
}

}  // namespace

namespace {

Ran virodada_run(std::vector<std::string> args) {
    args.insert(args.begin(), kVirodada.string());
    auto r = virodada::sys::run_to_completion(args, {.in = Stdio::null()});
    EXPECT_TRUE(r) << r.error().to_string();
    if (!r) return {};
    return {r->status.shell_code(), r->out, r->err};
}

}  // namespace

// `pair` is left out of the root's help, and describes its subcommands when
// asked or when given none.
TEST(PairHelp, HiddenFromTheRootAndShownWhenAskedFor) {
    const std::string about = "Pair computers from a terminal; Settings > Machines does the same";
    Ran root = virodada_run({"--help"});
    EXPECT_EQ(root.status, 0) << root.err;
    EXPECT_EQ(root.out.find("pair"), std::string::npos) << root.out;

    Ran help = virodada_run({"help", "pair"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find(about), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Turn sharing on, show a pairing code and wait for one computer to pair"),
              std::string::npos)
        << help.out;

    Ran bare = virodada_run({"pair"});
    EXPECT_EQ(bare.status, 2);
    EXPECT_NE(bare.err.find(about), std::string::npos) << bare.err;
    EXPECT_NE(bare.err.find("Forget a paired computer by name or identity"), std::string::npos) << bare.err;
}
