// Finding the signed-in user's X desktop without DISPLAY. The parsers read
// output in the form systemd 252's systemctl and loginctl print it; finding
// runs against real X servers that let in only clients with their cookie,
// listed in a private socket folder, with systemd's and logind's answers fed
// in where this machine runs neither.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>

#include "platform/user_desktop/user_desktop.hpp"
#include "testing/local_user.hpp"
#include "testing/signed_in_desktop.hpp"
#include "testing/socket_file.hpp"

namespace {

namespace fs = std::filesystem;
namespace ud = virodada::user_desktop;

// `systemctl --user show-environment` in a GNOME on Xorg session, with the
// quoting systemctl uses for values that need it.
const std::string kUserEnvironment =
    "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus\n"
    "DESKTOP_SESSION=gnome-xorg\n"
    "DISPLAY=:0\n"
    "GDMSESSION=gnome-xorg\n"
    "HOME=/home/ada\n"
    "LANG=en_GB.UTF-8\n"
    "LOGNAME=ada\n"
    "NOTE=$'it\\'s a \\\\ and\\ttab\\x21'\n"
    "PATH=/usr/local/bin:/usr/bin:/bin:/usr/games\n"
    "TITLE=$'two words'\n"
    "BROKEN=$'unended\n"
    "XAUTHORITY=/run/user/1000/gdm/Xauthority\n"
    "XDG_SESSION_TYPE=x11\n";

TEST(UserDesktopParsing, ReadsTheToolsOwnOutput) {
    auto env = ud::parse_environment(kUserEnvironment);
    EXPECT_EQ(env["DISPLAY"], ":0");
    EXPECT_EQ(env["XAUTHORITY"], "/run/user/1000/gdm/Xauthority");
    EXPECT_EQ(env["DBUS_SESSION_BUS_ADDRESS"], "unix:path=/run/user/1000/bus");
    EXPECT_EQ(env["TITLE"], "two words");
    EXPECT_EQ(env["NOTE"], "it's a \\ and\ttab!");
    EXPECT_FALSE(env.contains("BROKEN")) << "a value that cannot be read is left out";

    struct Case {
        std::string text;
        std::vector<std::tuple<std::string, uid_t, std::string>> sessions;
    } cases[] = {
        // --no-legend, as the code asks: a seat session, the greeter's, an ssh login.
        {"      2 1000 ada  seat0 tty2\n     c1  115 gdm  seat0 tty1\n     14 1000 ada        pts/1\n",
         {{"2", 1000, "ada"}, {"c1", 115, "gdm"}, {"14", 1000, "ada"}}},
        // With its heading and count.
        {"SESSION  UID USER SEAT  TTY \n      3 1001 bo   seat0 tty3\n\n1 sessions listed.\n", {{"3", 1001, "bo"}}},
        {"No sessions.\n", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::tuple<std::string, uid_t, std::string>> got;
        for (const auto& s : ud::parse_sessions(c.text)) got.emplace_back(s.id, s.uid, s.user);
        EXPECT_EQ(got, c.sessions) << c.text;
    }

    auto props = ud::parse_properties("Display=:1\nType=x11\n");
    EXPECT_EQ(props["Display"], ":1");
    EXPECT_EQ(props["Type"], "x11");
    auto wayland = ud::parse_properties("Display=\nType=wayland\n");
    EXPECT_EQ(wayland["Display"], "");
    EXPECT_EQ(wayland["Type"], "wayland");

    struct Name {
        std::string text;
        std::optional<int> number;
    } names[] = {{":0", 0}, {":1.0", 1}, {"unix:12", 12}, {":3.", std::nullopt}, {"localhost:10.0", std::nullopt},
                 {"", std::nullopt}, {":", std::nullopt}, {":x", std::nullopt}, {"/tmp/launch-x/org:0", std::nullopt}};
    for (const auto& n : names) EXPECT_EQ(ud::display_number(n.text), n.number) << n.text;
}

// The real sources, with what systemctl and loginctl would print fed in.
class Fed : public ud::SystemSources {
public:
    Fed(ud::Account a, fs::path sockets) : SystemSources(std::move(a), std::move(sockets)) {}
    std::optional<std::string> tool_output(const std::vector<std::string>& argv) override {
        std::string key;
        for (const auto& a : argv) key += (key.empty() ? "" : " ") + a;
        auto it = answers.find(key);
        if (it == answers.end()) return std::nullopt;
        return it->second;
    }
    std::map<std::string, std::string> answers;
};

// What `body` writes on standard error, the libraries' writes included.
template <class F>
std::string stderr_of(F&& body) {
    vd_test::TempDir d;
    const fs::path file = d / "stderr";
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    body();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    return vd_test::read_file(file);
}

vd_test::SignedInDesktop* first = nullptr;
vd_test::SignedInDesktop* second = nullptr;

class Finding : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        first = new vd_test::SignedInDesktop();
        second = new vd_test::SignedInDesktop();
    }
    static void TearDownTestSuite() {
        delete first;
        delete second;
        first = second = nullptr;
    }
    void SetUp() override {
        for (auto* d : {first, second}) {
            if (d->failure()) GTEST_SKIP() << *d->failure();
        }
    }

    // An account whose home and runtime folder lie below `base`.
    ud::Account account(const fs::path& base) const {
        return {.uid = ::getuid(), .name = "ada", .home = base / "home", .runtime_dir = base / "run", .host = "desk"};
    }
    ud::Account account() const { return account(tmp.path()); }
    // The sources of that account, with these servers' sockets listed.
    Fed sources(const std::vector<const vd_test::SignedInDesktop*>& listed, const fs::path& base) const {
        fs::create_directories(base / "sockets");
        for (auto* d : listed) d->list_in(base / "sockets");
        return Fed(account(base), base / "sockets");
    }
    Fed sources(const std::vector<const vd_test::SignedInDesktop*>& listed) const { return sources(listed, tmp.path()); }

    vd_test::TempDir tmp;
};

// A refusal is said in the search's words: libxcb would write the server's
// own reason on standard error, as a line of no program's.
TEST_F(Finding, AnXSocketOpensOnlyWithItsCookie) {
    struct Case {
        std::string name;
        std::optional<fs::path> cookie_in;  // below the test's folder
        bool someone_elses = false;
        bool found;
        bool wrong_cookie = false;  // another server's cookie for this display
        std::string says = {};      // of the refusal, after the display
    } cases[] = {
        {"no cookie", std::nullopt, false, false, false,
         "its server lets in only clients with its cookie, and no authority file of this user's holds one for it"},
        {"the home's authority", "home/.Xauthority", false, true},
        {"the display manager's", "run/gdm/Xauthority", false, true},
        {"another user's file", "home/.Xauthority", true, false, false, "its server lets in only clients"},
        {"another server's cookie", "home/.Xauthority", false, false, true, "its server refused the cookie from "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.someone_elses && ::getuid() != 0) continue;  // only root can give a file away
        vd_test::TempDir own;
        if (c.cookie_in) {
            const vd_test::SignedInDesktop* issuer = c.wrong_cookie ? second : first;
            ASSERT_TRUE(issuer->write_cookie(own / *c.cookie_in, first->display()));
            if (c.someone_elses) {
                ASSERT_EQ(::chown((own / *c.cookie_in).c_str(), 65534, 65534), 0);
            }
        }
        Fed s = sources({first}, own.path());
        virodada::Result<ud::Found> r = std::unexpected(virodada::Error("not asked"));
        const std::string written = stderr_of([&] { r = ud::find(s); });
        EXPECT_EQ(written, "");
        if (c.found) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(r->display, first->display());
            EXPECT_EQ(r->authority, own / *c.cookie_in);
            EXPECT_EQ(r->source, "the X server sockets");
            EXPECT_EQ(r->notes, std::vector<std::string>{});
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), ud::kNoDesktop);
            EXPECT_TRUE(r.error().message().starts_with("No X11 desktop of ada on desk lets Virodada in (cannot open X "
                                                        "display " + first->display() + ": " + c.says))
                << r.error().message();
        }
    }
}

// Another local user can put a link in /tmp/.X11-unix under any free
// number, naming any socket. Followed, it would take this user's cookie for
// that number wherever it leads, and two of them would make every desktop
// ambiguous. No server makes a link: it is left alone and said, and the
// desktop is found as if it were not there.
TEST_F(Finding, ALinkInTheSocketFolderIsLeftAloneAndSaid) {
    vd_test::TempDir own;
    const fs::path folder = own / "sockets";
    first->list_in(folder);
    // Everyone's, as /tmp/.X11-unix is.
    fs::permissions(own.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
    // Free numbers, which this user has cookies for: the cookie each link's
    // server takes.
    const std::string a = std::to_string(40000 + first->number() % 10000);
    const std::string b = std::to_string(50000 + second->number() % 10000);
    ASSERT_TRUE(first->write_cookie(own / "home/.Xauthority"));
    ASSERT_TRUE(first->write_cookie(own / "home/.Xauthority", ":" + a));
    ASSERT_TRUE(second->write_cookie(own / "home/.Xauthority", ":" + b));
    // Made by a second local user where the test may make one.
    std::optional<vd_test::LocalUser> other;
    if (::getuid() == 0) other.emplace("vdlink" + std::to_string(::getpid() % 100000));
    for (const auto& [number, to] : {std::pair{a, first->socket()}, std::pair{b, second->socket()}}) {
        const fs::path link = folder / ("X" + number);
        if (other && other->uid != 0) {
            auto argv = other->as();
            argv.insert(argv.end(), {"ln", "-s", to.string(), link.string()});
            auto made = virodada::sys::run_to_completion(argv, {.in = virodada::sys::Stdio::null()});
            ASSERT_TRUE(made && made->status.success()) << link;
            struct stat st{};
            ASSERT_EQ(::lstat(link.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, other->uid);
        } else {
            fs::create_symlink(to, link);
        }
    }
    const std::vector<std::string> notes = {
        (folder / ("X" + a)).string() + " is a link, not an X server's socket: left alone",
        (folder / ("X" + b)).string() + " is a link, not an X server's socket: left alone",
    };

    Fed s(account(own.path()), folder);
    auto r = ud::find(s);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->display, first->display());
    EXPECT_EQ(r->notes, notes);
    auto take = ud::find_desktop(s);
    ASSERT_TRUE(take) << take.error().to_string();
    ASSERT_TRUE(take->x);
    EXPECT_EQ(take->x->display, first->display());
    EXPECT_EQ(take->notes, notes);

    // Links alone are no desktop, and the refusal says what was left alone.
    fs::remove(folder / first->socket().filename());
    auto none = ud::find(s);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), ud::kNoDesktop);
    EXPECT_NE(none.error().message().find("is a link, not an X server's socket: left alone"), std::string::npos)
        << none.error().message();
}

TEST_F(Finding, TwoDesktopsAreAmbiguousAndNoneIsSaidSo) {
    ASSERT_TRUE(first->write_cookie(tmp / "home/.Xauthority"));
    ASSERT_TRUE(second->write_cookie(tmp / "home/.Xauthority"));
    Fed both = sources({first, second});
    auto r = ud::find(both);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ud::kSeveral);
    auto [low, high] = std::minmax(first->display(), second->display(),
                                   [](const auto& a, const auto& b) { return std::stoi(a.substr(1)) < std::stoi(b.substr(1)); });
    EXPECT_EQ(r.error().message(), "ada has several X11 desktops on desk (" + low + ", " + high +
                                       ", found in the X server sockets). Choose the one to share with a line such as "
                                       "export DISPLAY=" + low + " in ~/.profile there, then check again.");

    // Nothing at all: no sockets, no systemd, no logind.
    Fed none(account(), tmp / "empty");
    auto nothing = ud::find(none);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().kind(), ud::kNoDesktop);
    EXPECT_EQ(nothing.error().message(),
              "No X11 desktop of ada is running on desk. Sign in to its desktop (an X11 session), then check again.");

    // Another user's server socket is not looked at, though its number is one
    // we could open.
    if (::getuid() == 0) {
        fs::create_directories(tmp / "theirs");
        const fs::path path = tmp / "theirs" / first->socket().filename();
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        Fed theirs(account(), tmp / "theirs");
        auto skipped = ud::find(theirs);
        ::close(fd);
        ASSERT_FALSE(skipped);
        EXPECT_TRUE(skipped.error().message().starts_with("No X11 desktop of ada is running")) << skipped.error().message();
    }
}

TEST_F(Finding, SystemdAndLogindNameTheDesktop) {
    ASSERT_TRUE(first->write_cookie(tmp / "home/.Xauthority"));
    ASSERT_TRUE(second->write_cookie(tmp / "session-cookie"));
    const std::string me = std::to_string(::getuid()), other = std::to_string(::getuid() + 1);
    const std::string env_cmd = "systemctl --user show-environment", list_cmd = "loginctl list-sessions --no-legend";
    auto show = [](const std::string& id) { return "loginctl show-session " + id + " -p Type -p Display"; };

    // The user manager names the second desktop and its cookie; the sockets
    // alone (both open with the home's cookie) would be ambiguous.
    {
        ASSERT_TRUE(second->write_cookie(tmp / "home/.Xauthority"));
        Fed s = sources({first, second});
        s.answers[env_cmd] = "DISPLAY=" + second->display() + ".0\nXAUTHORITY=" + (tmp / "session-cookie").string() + "\n";
        auto r = ud::find(s);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->display, second->display());
        EXPECT_EQ(r->authority, tmp / "session-cookie");
        EXPECT_EQ(r->source, "the systemd user environment");
    }
    // A display the user manager kept from an earlier session is gone: the
    // sockets decide.
    {
        vd_test::TempDir fresh;
        Fed s(account(), fresh / "sockets");
        first->list_in(fresh / "sockets");
        s.answers[env_cmd] = "DISPLAY=:65000\n";
        auto r = ud::find(s);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->display, first->display());
    }
    // logind: this user's x11 session, not another user's, and not a tty.
    // Named displays are reached through the same socket folder.
    vd_test::TempDir both;
    first->list_in(both / "sockets");
    second->list_in(both / "sockets");
    {
        Fed s(account(), both / "sockets");
        s.answers[list_cmd] = "      2 " + other + " bo   seat0 tty2\n      5 " + me + " ada  seat0 tty3\n     14 " + me +
                              " ada        pts/1\n";
        s.answers[show("2")] = "Display=" + first->display() + "\nType=x11\n";
        s.answers[show("5")] = "Display=" + second->display() + "\nType=x11\n";
        s.answers[show("14")] = "Display=\nType=tty\n";
        auto r = ud::find(s);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->display, second->display());
        EXPECT_EQ(r->source, "logind session 5");
    }
    // Wayland: from logind, or from the user manager where logind is not to
    // be asked; an X11 session beside it is still shared.
    struct Wayland {
        std::string name;
        std::map<std::string, std::string> answers;
        bool refused;
    } cases[] = {
        {"logind", {{list_cmd, "      7 " + me + " ada  seat0 tty2\n"}, {show("7"), "Display=\nType=wayland\n"}}, true},
        {"user manager", {{env_cmd, "DISPLAY=:0\nWAYLAND_DISPLAY=wayland-0\n"}}, true},
        {"beside an X11 session",
         {{list_cmd, "      7 " + me + " ada  seat0 tty2\n      8 " + me + " ada  seat1 tty7\n"},
          {show("7"), "Display=\nType=wayland\n"},
          {show("8"), "Display=" + first->display() + "\nType=x11\n"}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fed s(account(), both / "sockets");
        s.answers = c.answers;
        auto r = ud::find(s);
        if (!c.refused) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(r->display, first->display());
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ud::kWaylandOnly);
        EXPECT_EQ(r.error().message(), "ada is signed in to a Wayland desktop on desk, and this build shares X11 "
                                       "desktops only. Sign in there with an X11 (Xorg) session, then check again.");
    }
}

}  // namespace

namespace {

// An X server that accepts connections and never answers, as a stopped or
// wedged one does; it runs again when this ends.
class Stopped {
public:
    explicit Stopped(int pid) : pid_(pid) { ok_ = ::kill(pid_, SIGSTOP) == 0; }
    ~Stopped() { ::kill(pid_, SIGCONT); }
    bool ok() const { return ok_; }

private:
    int pid_;
    bool ok_ = false;
};

TEST_F(Finding, AServerThatDoesNotAnswerIsAReasonAndTheSearchGoesOn) {
    vd_test::SignedInDesktop wedged;
    if (wedged.failure()) GTEST_SKIP() << *wedged.failure();
    ASSERT_TRUE(first->write_cookie(tmp / "home/.Xauthority"));
    ASSERT_TRUE(wedged.write_cookie(tmp / "home/.Xauthority"));
    Stopped stop(wedged.server_pid());
    ASSERT_TRUE(stop.ok());
    const std::string silent = "the X server on " + wedged.display() + " does not answer";
    // Each server that does not answer costs the search its deadline, no more.
    const auto limit = virodada::x11::kAnswerDeadline + std::chrono::seconds(5);

    struct Case {
        std::string name;
        bool display_set;  // DISPLAY names the wedged server
        std::vector<const vd_test::SignedInDesktop*> listed;
        bool found;  // the first desktop, else a refusal that gives the reason
    } cases[] = {
        {"DISPLAY set to it, another desktop listed", true, {first, &wedged}, true},
        {"DISPLAY set to it alone", true, {&wedged}, false},
        {"found among the sockets, beside another", false, {first, &wedged}, true},
        {"the only one among the sockets", false, {&wedged}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vd_test::TempDir own;
        fs::create_directories(own / "sockets");
        for (auto* d : c.listed) d->list_in(own / "sockets");
        ud::Account a = account();
        if (c.display_set) a.display = wedged.display();
        Fed s(a, own / "sockets");
        const auto began = std::chrono::steady_clock::now();
        auto r = ud::find(s);
        EXPECT_LT(std::chrono::steady_clock::now() - began, limit);
        if (c.found) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(r->display, first->display());
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().message().find(silent), std::string::npos) << r.error().message();
        }
    }
}

// DISPLAY set does not turn the cookie search off: the cookie of the
// display manager's authority file opens the display DISPLAY names.
TEST_F(Finding, DisplaySetStillFindsItsCookie) {
    ASSERT_TRUE(second->write_cookie(tmp / "run/gdm/Xauthority"));
    vd_test::TempDir own;
    first->list_in(own / "sockets");
    second->list_in(own / "sockets");
    ud::Account a = account();
    a.display = second->display() + ".0";
    Fed s(a, own / "sockets");
    auto r = ud::find(s);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->display, second->display());
    EXPECT_EQ(r->authority, tmp / "run/gdm/Xauthority");
    EXPECT_EQ(r->source, "DISPLAY");

    // One over the network is no desktop of this computer: the search goes on.
    a.display = "localhost:10.0";
    Fed forwarded(a, own / "sockets");
    auto past = ud::find(forwarded);
    ASSERT_TRUE(past) << past.error().to_string();
    EXPECT_EQ(past->display, second->display());
    EXPECT_EQ(past->source, "the X server sockets");
}

// A take looks for a Wayland session where the X11 search looks for an X
// display, in the same order: the user manager, logind, the sockets. Each
// case lays out the runtime folder (sockets and other files) and what the
// tools answer.
TEST_F(Finding, ATakeFindsAWaylandSessionWhereTheX11SearchLooks) {
    ASSERT_TRUE(first->write_cookie(tmp / "home/.Xauthority"));
    const std::string me = std::to_string(::getuid());
    const std::string env_cmd = "systemctl --user show-environment", list_cmd = "loginctl list-sessions --no-legend";
    auto show = [](const std::string& id) { return "loginctl show-session " + id + " -p Type -p Display"; };
    // GNOME on Wayland, as its user manager has it: XWayland's display and
    // cookie beside the compositor's socket.
    const std::string gnome_env = "DISPLAY=" + first->display() + "\nWAYLAND_DISPLAY=wayland-0\nXAUTHORITY=" +
                                  (tmp / "home/.Xauthority").string() + "\nXDG_SESSION_TYPE=wayland\n";
    struct Case {
        std::string name;
        std::vector<std::string> sockets;  // in the runtime folder
        std::vector<std::string> files;    // plain files there
        std::map<std::string, std::string> answers;
        bool x_listed = false;  // the first desktop's socket is listed
        // What is found: a Wayland socket (else an X11 desktop), its source,
        // the X display beside it; or a refusal of this kind.
        std::optional<std::string> wayland;
        std::string source;
        bool x = false;
        std::string refused;
        // Sockets nothing listens on, as a compositor that crashed leaves
        // its own; and what the refusal says of them.
        std::vector<std::string> dead = {};
        std::string says = {};
    } cases[] = {
        {"the user manager names the compositor and XWayland", {"wayland-0", "bus"}, {}, {{env_cmd, gnome_env}},
         true, "wayland-0", "the systemd user environment", true},
        {"logind's wayland session, the socket in the runtime folder", {"wayland-1", "bus"}, {"wayland-1.lock"},
         {{list_cmd, "      4 " + me + " ada  seat0 tty2\n"}, {show("4"), "Display=\nType=wayland\n"}}, true,
         "wayland-1", "the logind sessions", true},
        {"the sockets alone, no XWayland", {"wayland-0", "bus"}, {}, {}, false, "wayland-0",
         "the Wayland sockets in " + (tmp / "run").string(), false},
        {"a compositor's socket comes before the X server's", {"wayland-0", "bus"}, {}, {}, true, "wayland-0",
         "the Wayland sockets in " + (tmp / "run").string(), true},
        {"a name the user manager kept from an earlier session", {"wayland-2", "bus"}, {},
         {{env_cmd, "WAYLAND_DISPLAY=wayland-0\n"}}, false, "wayland-2", "the systemd user environment", false},
        {"logind's X11 session beside a compositor's socket", {"wayland-0", "bus"}, {},
         {{list_cmd, "      4 " + me + " ada  seat0 tty2\n"},
          {show("4"), "Display=" + first->display() + "\nType=x11\n"}},
         true, std::nullopt, "logind session 4", true},
        {"two compositors", {"wayland-0", "wayland-1", "bus"}, {}, {}, false, std::nullopt, "", false,
         std::string(ud::kSeveral)},
        {"no session bus", {"wayland-0"}, {"bus"}, {{env_cmd, gnome_env}}, false, std::nullopt, "", false,
         std::string(ud::kNoBus)},
        {"a file named like a socket", {"bus"}, {"wayland-0"}, {}, false, std::nullopt, "", false,
         std::string(ud::kNoDesktop)},
        {"a compositor's socket that nothing listens on is passed over for the X server", {"bus"}, {}, {}, true,
         std::nullopt, "the X server sockets", true, "", {"wayland-0"}},
        {"the compositor the user manager names is gone", {"bus"}, {}, {{env_cmd, gnome_env}}, true, std::nullopt, "",
         false, std::string(ud::kNoDesktop), {"wayland-0"}, (tmp / "run" / "wayland-0").string() + ": nothing listens on it"},
    };
    // Nothing at all is said in a take's words.
    {
        Fed none(account(tmp / "nothing"), tmp / "empty");
        auto r = ud::find_desktop(none);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "No desktop of ada is running on desk: no Wayland compositor and no X server "
                                       "of theirs was found. Sign in to the desktop, then start again.");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vd_test::TempDir sockets;
        fs::remove_all(tmp / "run");
        fs::create_directories(tmp / "run");
        std::vector<std::unique_ptr<vd_test::ListeningSocket>> live;
        for (const auto& s : c.sockets) {
            live.push_back(std::make_unique<vd_test::ListeningSocket>(tmp / "run" / s));
            ASSERT_TRUE(live.back()->ok()) << s;
        }
        for (const auto& s : c.dead) ASSERT_TRUE(vd_test::make_socket_file(tmp / "run" / s));
        for (const auto& f : c.files) vd_test::write_file(tmp / "run" / f, "");
        if (c.x_listed) first->list_in(sockets.path());
        Fed s(account(), sockets.path());
        s.answers = c.answers;
        auto r = ud::find_desktop(s);
        if (!c.refused.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), c.refused) << r.error().message();
            EXPECT_NE(r.error().message().find(c.says), std::string::npos) << r.error().message();
            continue;
        }
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->wayland_display, c.wayland);
        EXPECT_EQ(r->source, c.source);
        EXPECT_EQ(r->x.has_value(), c.x) << r->no_x;
        if (r->x) EXPECT_EQ(r->x->display, first->display());
        if (c.wayland) {
            EXPECT_EQ(r->bus, tmp / "run" / "bus");
            if (!c.x) EXPECT_EQ(r->no_x, "no X display (XWayland) of ada is running");
        }
    }

    // GNOME's XWayland lets in the cookie mutter writes in the runtime
    // folder, under a name of its own.
    {
        vd_test::TempDir own;
        fs::create_directories(own / "run");
        vd_test::ListeningSocket compositor(own / "run" / "wayland-0");
        ASSERT_TRUE(compositor.ok());
        ASSERT_TRUE(vd_test::make_socket_file(own / "run" / "bus"));
        ASSERT_TRUE(first->write_cookie(own / "run" / ".mutter-Xwaylandauth.Q1W2E3"));
        vd_test::TempDir sockets;
        first->list_in(sockets.path());
        Fed s(account(own.path()), sockets.path());
        auto r = ud::find_desktop(s);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->wayland_display, "wayland-0");
        ASSERT_TRUE(r->x) << r->no_x;
        EXPECT_EQ(r->x->authority, own / "run" / ".mutter-Xwaylandauth.Q1W2E3");
    }

    // The X11 search still refuses a Wayland desktop in its own words.
    fs::remove_all(tmp / "run");
    ASSERT_TRUE(vd_test::make_socket_file(tmp / "run" / "wayland-0"));
    Fed gnome(account(), tmp / "empty");
    gnome.answers[env_cmd] = gnome_env;
    auto x11 = ud::find(gnome);
    ASSERT_FALSE(x11);
    EXPECT_EQ(x11.error().kind(), ud::kWaylandOnly);

    // Another user's compositor socket is never taken for this user's.
    if (::getuid() == 0) {
        fs::remove_all(tmp / "run");
        ASSERT_TRUE(vd_test::make_socket_file(tmp / "run" / "wayland-0"));
        ASSERT_TRUE(vd_test::make_socket_file(tmp / "run" / "bus"));
        ASSERT_EQ(::chown((tmp / "run" / "wayland-0").c_str(), 65534, 65534), 0);
        Fed theirs(account(), tmp / "empty");
        auto r = ud::find_desktop(theirs);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with("No desktop of ada on desk lets Virodada in (")) << r.error().message();
        EXPECT_NE(r.error().message().find("wayland-0 is not ada's"), std::string::npos) << r.error().message();
    }
}

}  // namespace
