// The idle window application: its CPU share and wake-ups a second, with its
// panel shown and nothing changing, then hidden into its tray item, each
// beside a GTK dialog (zenity --info) measured over the same seconds. The
// real program runs on a private X server of the bench's own (Xvfb, openbox,
// Mesa's software renderer) with the tests' tray host on a private session
// bus (Debian's python3 with its dbus module). A wake-up is a voluntary
// context switch: a thread that slept and was woken. Run by hand:
//   app_idle_bench [--seconds S] [--program path/to/virodada]
// Goals: hidden, at most 0.5 % of a core and 20 wake-ups a second; shown,
// no more wake-ups than the frame's own 50-ms period (20 a second). Fails
// when either program's threads were never seen or a state lasted no time.
// VIRODADA_BENCH_SMOKE=1: a second of each state, and a missed goal does not
// fail the run.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/sys/child.hpp"
#include "bench/common/smoke.hpp"

namespace fs = std::filesystem;
namespace sys = virodada::sys;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kFramesASecond = 20;  // the frame asks for a repaint every 50 ms

std::string slurp(const fs::path& p) {
    std::ifstream f(p);
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

// Polls `done` until it holds or `limit` passes.
bool wait_for(const std::function<bool()>& done, Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// user + system seconds of a whole process, its ended threads included.
std::optional<double> process_cpu_seconds(pid_t pid) {
    const std::string s = slurp(fmt::format("/proc/{}/stat", pid));
    auto close = s.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream in(s.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    if (fields.size() < 13) return std::nullopt;
    return (std::stod(fields[11]) + std::stod(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

// A process's threads, watched over a stretch of time: each one's wake-ups
// from the first look (or its start, for one that began since) to the last.
// Looked at every 100 ms, so only a thread that came and went in between is
// missed.
class Watch {
public:
    explicit Watch(pid_t pid) : pid_(pid), cpu_(process_cpu_seconds(pid).value_or(0)), began_(Clock::now()) {
        look(true);
    }
    void look(bool first = false) {
        std::error_code ec;
        for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pid_), ec)) {
            const std::string status = slurp(t.path() / "status");
            const auto at = status.find("\nvoluntary_ctxt_switches:");
            if (at == std::string::npos) continue;
            const long n = std::stol(status.substr(at + 25));
            std::string name = slurp(t.path() / "comm");
            if (!name.empty() && name.back() == '\n') name.pop_back();
            auto [it, fresh] = threads_.try_emplace(t.path().filename().string(), Thread{name, first ? n : 0, n});
            if (!fresh) it->second.last = n;
        }
    }
    struct Figures {
        double cpu_share = 0;  // of one core, in per cent
        double wakes = 0;      // a second
        double wall = 0;       // seconds watched
        size_t threads = 0;    // seen
        std::vector<std::pair<double, std::string>> by_thread;  // wake-ups a second, most first
    };
    Figures figures() {
        look();
        const double wall = std::chrono::duration<double>(Clock::now() - began_).count();
        Figures f;
        f.wall = wall;
        f.threads = threads_.size();
        f.cpu_share = (process_cpu_seconds(pid_).value_or(cpu_) - cpu_) / wall * 100;
        for (const auto& [tid, t] : threads_) {
            const double rate = double(t.last - t.first) / wall;
            f.wakes += rate;
            if (rate >= 0.05) f.by_thread.emplace_back(rate, t.name);
        }
        std::sort(f.by_thread.rbegin(), f.by_thread.rend());
        return f;
    }

private:
    struct Thread {
        std::string name;
        long first = 0, last = 0;
    };
    pid_t pid_;
    double cpu_;
    Clock::time_point began_;
    std::map<std::string, Thread> threads_;
};

// Xvfb on a free display with openbox, a private session bus and the tests'
// tray host on it.
class Desk {
public:
    explicit Desk(const fs::path& dir) : failure_(start(dir)) {}
    ~Desk() {
        for (auto* c : {&host_, &bus_, &wm_, &x_}) {
            if (!c->running()) continue;
            (void)c->signal(SIGTERM);
            (void)c->wait_for(5s);
        }
    }

    const std::optional<std::string>& failure() const { return failure_; }
    // What a program on this desk is started with.
    std::vector<sys::EnvChange> env() const {
        return {{"DISPLAY", display_}, {"DBUS_SESSION_BUS_ADDRESS", address_}, {"WAYLAND_DISPLAY", std::nullopt}};
    }
    // The first item registered with the host, or empty.
    std::string item() const {
        auto r = host_call("Items", {});
        if (!r) return {};
        auto from = r->find("string \"");
        if (from == std::string::npos) return {};
        from += 8;
        return r->substr(from, r->find('"', from) - from);
    }
    // A primary click on the item, as a panel sends it.
    void click(const std::string& item) const { (void)host_call("Activate", {"string:" + item, "int32:0", "int32:0"}); }
    bool shown(const std::string& title) const {
        auto r = sys::run_to_completion({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"},
                                        {.env = {{"DISPLAY", display_}}});
        return r && r->status.success() && !r->out.empty();
    }

private:
    // Starts everything; what failed, or nothing.
    std::optional<std::string> start(const fs::path& dir) {
        auto x = sys::Child::start({"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0",
                                    "1280x800x24"},
                                   {.in = sys::Stdio::null(), .out = sys::Stdio::file(dir / "xvfb.display"),
                                    .err = sys::Stdio::file(dir / "xvfb.log")});
        if (!x) return fmt::format("Xvfb: {:#}", x.error());
        x_ = std::move(*x);
        if (!wait_for([&] { return slurp(dir / "xvfb.display").ends_with('\n'); }, 20s)) return "Xvfb named no display";
        display_ = ":" + slurp(dir / "xvfb.display");
        display_.pop_back();
        auto wm = sys::Child::start({"openbox"}, {.in = sys::Stdio::null(), .out = sys::Stdio::null(),
                                                  .err = sys::Stdio::null(), .env = {{"DISPLAY", display_}}});
        if (!wm) return fmt::format("openbox: {:#}", wm.error());
        wm_ = std::move(*wm);
        auto bus = sys::Child::start({"dbus-daemon", "--session", "--nofork", "--print-address=1"},
                                     {.in = sys::Stdio::null(), .out = sys::Stdio::file(dir / "bus.address"),
                                      .err = sys::Stdio::null()});
        if (!bus) return fmt::format("dbus-daemon: {:#}", bus.error());
        bus_ = std::move(*bus);
        if (!wait_for([&] { return slurp(dir / "bus.address").ends_with('\n'); }, 20s)) return "no bus address";
        address_ = slurp(dir / "bus.address");
        address_.pop_back();
        auto host = sys::Child::start({"/usr/bin/python3", VD_TEST_WATCHER},
                                      {.in = sys::Stdio::null(), .out = sys::Stdio::file(dir / "watcher.out"),
                                       .err = sys::Stdio::file(dir / "watcher.err"),
                                       .env = {{"DBUS_SESSION_BUS_ADDRESS", address_}}});
        if (!host) return fmt::format("tray host: {:#}", host.error());
        host_ = std::move(*host);
        if (!wait_for([&] { return slurp(dir / "watcher.out") == "ready\n"; }, 20s)) {
            return "the tray host did not start: " + slurp(dir / "watcher.err");
        }
        return std::nullopt;
    }
    std::optional<std::string> host_call(const std::string& method, const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"dbus-send", "--bus=" + address_, "--print-reply",
                                         "--dest=org.kde.StatusNotifierWatcher", "/TestHost",
                                         "org.virodada.TestHost." + method};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = sys::run_to_completion(argv);
        if (!r || !r->status.success()) return std::nullopt;
        return r->out;
    }

    sys::Child x_, wm_, bus_, host_;
    std::string display_, address_;
    std::optional<std::string> failure_;  // set last: start() fills the members above
};

void print(const char* state, const Watch::Figures& app, const Watch::Figures& peer, const std::string& goal,
           bool met) {
    fmt::print("{:<7} virodada {:6.3f} % of a core {:7.1f} wake-ups/s   zenity {:6.3f} % {:6.1f}/s   {}: {}\n", state,
               app.cpu_share, app.wakes, peer.cpu_share, peer.wakes, goal, met ? "met" : "missed");
    std::string who;
    for (const auto& [rate, name] : app.by_thread) who += fmt::format("  {} {:.1f}/s", name, rate);
    fmt::print("        threads that woke:{}\n", who.empty() ? "  none" : who);
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = vd_bench::smoke();
    int seconds = smoke ? 1 : 20;
    vd_bench::Measured measured("app_idle_bench");
    std::string program = fs::path(VD_BUILD_DIR) / "src/main/virodada";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--seconds") seconds = vd_bench::count_arg("app_idle_bench", "--seconds", argv[i + 1]);
        else if (a == "--program") program = argv[i + 1];
    }
    const fs::path dir = fs::temp_directory_path() / fmt::format("vd-app-idle-{}", getpid());
    fs::create_directories(dir / "config");
    auto done = [&](int code) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        return code;
    };
    int code = 0;
    {
        Desk desk(dir);
        if (desk.failure()) {
            fmt::print("app_idle_bench: no desk to run on: {}\n", *desk.failure());
            return done(1);
        }
        std::ofstream(dir / "config" / "config.toml") << fmt::format(
            "out_dir = \"{}\"\nautostart = false\nsaw_setup = true\nmenu_bar = true\n", (dir / "videos").string());
        auto env = desk.env();
        env.push_back({"NO_AT_BRIDGE", "1"});
        auto peer = sys::Child::start({"zenity", "--info", "--title", "The peer", "--text", "Nothing happens here."},
                                      {.in = sys::Stdio::null(), .out = sys::Stdio::null(),
                                       .err = sys::Stdio::file(dir / "zenity.log"), .env = env});
        env.push_back({"VIRODADA_CONFIG_DIR", (dir / "config").string()});
        env.push_back({"HOME", dir.string()});
        auto app = sys::Child::start({program}, {.in = sys::Stdio::null(), .out = sys::Stdio::null(),
                                                 .err = sys::Stdio::file(dir / "app.log"), .env = env});
        if (!peer || !app) {
            fmt::print("app_idle_bench: could not start {}\n", !app ? program : "zenity");
            return done(1);
        }
        std::string item;
        const bool up = wait_for([&] { return !(item = desk.item()).empty() && desk.shown("Virodada"); }, 60s);
        if (!up || !wait_for([&] { return desk.shown("The peer"); }, 20s)) {
            fmt::print("app_idle_bench: {} never showed its panel and tray item, or zenity its dialog; the log:\n{}\n",
                       program, slurp(dir / "app.log"));
            return done(1);
        }
        auto measure = [&](const char* state, double cpu_goal) {
            // The first frames of a state settle it (placement, focus).
            std::this_thread::sleep_for(smoke ? 1s : 3s);
            Watch a(app->pid()), p(peer->pid());
            const auto until = Clock::now() + std::chrono::seconds(seconds);
            while (Clock::now() < until) {
                std::this_thread::sleep_for(100ms);
                a.look();
                p.look();
            }
            auto fa = a.figures();
            auto fp = p.figures();
            const bool met = fa.wakes <= kFramesASecond && (cpu_goal <= 0 || fa.cpu_share <= cpu_goal);
            print(state, fa, fp,
                  cpu_goal > 0 ? fmt::format("goals <= {} % and <= {:.0f}/s", cpu_goal, kFramesASecond)
                               : fmt::format("goal <= {:.0f}/s (the frame's period)", kFramesASecond),
                  met);
            measured(fa.threads > 0 && fp.threads > 0 && fa.wall > 0, "a thread of the program or of zenity");
            if (!met && !smoke) code = 2;
        };
        fmt::print("{} s each, the program and zenity side by side on one Xvfb\n", seconds);
        measure("shown", 0);
        desk.click(item);
        if (!wait_for([&] { return !desk.shown("Virodada"); }, 20s)) {
            fmt::print("app_idle_bench: the click on the tray item did not hide the panel\n");
            return done(1);
        }
        measure("hidden", 0.5);
        (void)app->signal(SIGTERM);
        (void)app->wait_for(10s);
        (void)peer->signal(SIGTERM);
        (void)peer->wait_for(5s);
    }
    return done(measured.code(code));
}
