#pragma once
// A private X server for window tests: Xvfb on a display number of its own
// (never the shared one the capture tests use), optionally with openbox as
// window manager, and DISPLAY pointed at it for the life of the fixture.
// Helpers run the X tools (xprop, xwininfo, xdotool, import) against it and
// wait for conditions with a deadline.

#include <dlfcn.h>
#include <poll.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/child.hpp"
#include "testing/temp_dir.hpp"

namespace vd_test {

using namespace std::chrono_literals;

// Calls `check` until it returns true or `limit` passes; true when it did.
inline bool wait_until(const std::function<bool()>& check, std::chrono::milliseconds limit = 10s,
                       const std::function<void()>& between = {}) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (check()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        if (between) {
            between();
        } else {
            ::poll(nullptr, 0, 10);
        }
    }
}

// Runs a program to its end; its standard output, or nullopt when it fails.
inline std::optional<std::string> run_tool(const std::vector<std::string>& argv) {
    auto out = virodada::sys::run_to_completion(argv);
    if (!out || !out->status.success()) return std::nullopt;
    return out->out;
}

// Where a window is on the screen, as xdotool tells it (decorations left out).
struct WindowPlace {
    int x = 0, y = 0, width = 0, height = 0;
};

// The place of the first visible window whose name matches `pattern` (a
// regular expression, as xdotool takes it); nullopt when none is shown.
inline std::optional<WindowPlace> visible_window_place(const std::string& pattern) {
    auto ids = run_tool({"xdotool", "search", "--onlyvisible", "--name", pattern});
    if (!ids || ids->empty()) return std::nullopt;
    auto geometry = run_tool({"xdotool", "getwindowgeometry", "--shell", ids->substr(0, ids->find('\n'))});
    if (!geometry) return std::nullopt;
    auto value = [&](const std::string& key) {
        auto at = geometry->find("\n" + key + "=");
        return at == std::string::npos ? -1 : std::stoi(geometry->substr(at + key.size() + 2));
    };
    return WindowPlace{value("X"), value("Y"), value("WIDTH"), value("HEIGHT")};
}

class Desktop {
public:
    struct Options {
        bool window_manager = true;
        int width = 1280, height = 800;
        // Set: the server lets in only clients with a cookie of this file.
        std::optional<fs::path> auth;
        // DISPLAY names this server while it runs.
        bool sets_display = true;
        // The server resets when its last client goes, as a bare Xvfb or
        // Xorg does (no -noreset).
        bool resets = false;
        // The server also listens on TCP (port 6000 + its number).
        bool tcp = false;
        // A compositing manager beside the window manager, drawing window
        // shadows (xcompmgr -c), as on a desktop whose window manager
        // composites.
        bool compositor = false;
    };

    Desktop() : Desktop(Options{}) {}
    explicit Desktop(Options o) {
        keep_gl_driver_loaded();
        using virodada::sys::Stdio;
        std::vector<std::string> argv = {"Xvfb", "-displayfd", "1", o.tcp ? "-listen" : "-nolisten", "tcp",
                                         "-screen", "0",
                                         std::to_string(o.width) + "x" + std::to_string(o.height) + "x24",
                                         "+extension", "SHAPE", "+extension", "Composite"};
        if (!o.resets) argv.insert(argv.begin() + 3, "-noreset");
        if (o.auth) argv.insert(argv.end(), {"-auth", o.auth->string()});
        auto x = virodada::sys::Child::start(
            argv,
            {.in = Stdio::null(), .out = Stdio::pipe(), .err = Stdio::file(dir_ / "xvfb.log")});
        if (!x) {
            failure_ = "start Xvfb: " + x.error().to_string();
            return;
        }
        xvfb_ = std::move(*x);
        auto number = read_display_number(10s);
        if (!number) {
            failure_ = "Xvfb gave no display number: " + read_file(dir_ / "xvfb.log");
            return;
        }
        display_ = ":" + *number;
        if (o.sets_display) display_env_.emplace("DISPLAY", display_);
        if (o.window_manager) {
            auto wm = virodada::sys::Child::start(
                {"openbox", "--sm-disable"},
                {.in = Stdio::null(), .out = Stdio::file(dir_ / "openbox.log"), .err = Stdio::as_stdout(),
                 .env = {{"DISPLAY", display_}}});
            if (!wm) {
                failure_ = "start openbox: " + wm.error().to_string();
                return;
            }
            wm_ = std::move(*wm);
            // openbox names its check window on the root as soon as it holds
            // the screen, before it reads its settings and theme; it lists
            // its clients (none yet) once those are loaded, just before it
            // takes on the windows it finds and answers requests.
            if (!wait_until([] {
                    auto out = run_tool({"xprop", "-root", "_NET_CLIENT_LIST"});
                    return out && out->find("window id") != std::string::npos;
                })) {
                failure_ = "openbox did not come up: " + read_file(dir_ / "openbox.log");
            }
        }
        if (o.compositor && !failure_) {
            auto cm = virodada::sys::Child::start(
                {"xcompmgr", "-c"},
                {.in = Stdio::null(), .out = Stdio::file(dir_ / "xcompmgr.log"), .err = Stdio::as_stdout(),
                 .env = {{"DISPLAY", display_}}});
            if (!cm) {
                failure_ = "start xcompmgr: " + cm.error().to_string();
                return;
            }
            compositor_ = std::move(*cm);
        }
    }

    ~Desktop() {
        compositor_.kill_and_reap();
        wm_.kill_and_reap();
        xvfb_.kill_and_reap();
    }

    // Empty when the server (and window manager) run.
    const std::optional<std::string>& failure() const { return failure_; }
    const std::string& display() const { return display_; }
    const fs::path& dir() const { return dir_.path(); }
    // The X server's process, for tests that stop it or end it under its
    // clients.
    pid_t server_pid() const { return xvfb_.pid(); }
    // The compositing manager's process, for tests that stall it; 0 without.
    pid_t compositor_pid() const { return compositor_.pid(); }

    // What the window manager and the compositing manager logged, and
    // whether each still runs: for a test's message when the desktop did not
    // do what it waited for.
    std::string managers() {
        std::string said;
        for (auto [name, child] : {std::pair{"openbox", &wm_}, std::pair{"xcompmgr", &compositor_}}) {
            if (child->pid() <= 0) continue;
            auto ended = child->has_ended();
            said += std::string("\n") + name + (ended && !*ended ? " runs" : " has ended") + ", its log:\n" +
                    read_file(dir_ / (std::string(name) + ".log"));
        }
        return said;
    }

    // xprop's line for one property of a window ("NAME(TYPE) = value"), or
    // what kept xprop from reading it, in parentheses.
    static std::string xprop(uint32_t window, const std::string& property) {
        auto got = x_tool({"xprop", "-id", std::to_string(window), property});
        return got ? *got : "(" + got.error() + ")";
    }
    static std::string xwininfo(uint32_t window) {
        auto got = x_tool({"xwininfo", "-id", std::to_string(window)});
        return got ? *got : "(" + got.error() + ")";
    }
    static bool xdotool(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto done = x_tool(argv);
        if (!done && done.error().find(" no answer ") != std::string::npos) ADD_FAILURE() << done.error();
        return done.has_value();
    }

    // An X tool's output, or why there is none: the server never answering
    // it (as when a client that grabbed the server stops), or its failure.
    static std::expected<std::string, std::string> x_tool(const std::vector<std::string>& argv) {
        using virodada::sys::Stdio;
        constexpr auto kAnswer = 30s;
        auto child = virodada::sys::Child::start(argv, {.in = Stdio::null(), .out = Stdio::pipe(), .err = Stdio::pipe()});
        if (!child) return std::unexpected(argv[0] + " did not start: " + child.error().to_string());
        auto got = virodada::sys::collect(*child, {.deadline = std::chrono::steady_clock::now() + kAnswer});
        if (!got) return std::unexpected(argv[0] + ": " + got.error().to_string());
        if (got->stopped == virodada::sys::Stopped::deadline) {
            return std::unexpected(argv[0] + " had no answer from the X server within 30 s");
        }
        if (!got->status || !got->status->success()) {
            return std::unexpected(argv[0] + " failed (status " +
                                   std::to_string(got->status ? got->status->shell_code() : -1) + "): " + got->err);
        }
        return got->out;
    }

private:
    // Mesa's GL driver is unloaded when the last display closes, before the
    // leak checker runs, and what it keeps for the life of the process then
    // shows as leaks of an unmapped module. Kept loaded, they stay reachable.
    static void keep_gl_driver_loaded() {
        for (const char* lib : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
            ::dlopen(lib, RTLD_NOW | RTLD_NODELETE);
        }
    }

    std::optional<std::string> read_display_number(std::chrono::milliseconds limit) {
        std::string got;
        int fd = xvfb_.stdout_pipe().get();
        auto end = std::chrono::steady_clock::now() + limit;
        while (got.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            char buf[32];
            auto n = virodada::sys::read(fd, std::as_writable_bytes(std::span(buf)));
            if (!n || *n == 0) return std::nullopt;
            got.append(buf, *n);
        }
        return got.substr(0, got.find('\n'));
    }

    TempDir dir_;
    std::optional<ScopedEnv> display_env_;
    virodada::sys::Child xvfb_, wm_, compositor_;
    std::string display_;
    std::optional<std::string> failure_;
};

}  // namespace vd_test
