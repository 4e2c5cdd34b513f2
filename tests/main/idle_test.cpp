// The window application with nothing to do: the real program on a private
// X server with a window manager, its panel shown and then hidden into the
// tests' tray host on a private session bus. Only the main thread's frames
// go on; every other thread of the program sleeps until it has work.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "testing/child_process.hpp"
#include "testing/desktop.hpp"
#include "testing/session_bus.hpp"
#include "testing/temp_dir.hpp"
#include "tray/tray_host.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kVirodada = fs::path(VD_BUILD_DIR) / "src/main/virodada";

// Each thread's voluntary context switches so far, by thread id: how often
// it went to sleep and was woken.
std::map<std::string, std::pair<std::string, long>> wakes(pid_t pid) {
    std::map<std::string, std::pair<std::string, long>> out;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        const std::string status = vd_test::read_file(t.path() / "status");
        const auto at = status.find("voluntary_ctxt_switches:");
        if (at == std::string::npos) continue;
        std::string name = vd_test::read_file(t.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        out[t.path().filename().string()] = {name, std::stol(status.substr(at + 24))};
    }
    return out;
}

bool panel_shown() {
    auto out = vd_test::run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Virodada$"});
    return out && !out->empty();
}

class AppIdle : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(desk.failure()) << *desk.failure();
        fs::create_directories(tmp / "config");
        vd_test::write_file(tmp / "config" / "config.toml",
                            "out_dir = \"" + (tmp / "library").string() +
                                "\"\nmenu_bar = true\nautostart = false\nsaw_setup = true\n");
    }

    // While the main thread wakes `frames` times, how often each other
    // thread that lived all along woke, by its name.
    std::map<std::string, long> others_while_main_wakes(pid_t pid, long frames) {
        const auto before = wakes(pid);
        const std::string main = std::to_string(pid);
        EXPECT_TRUE(vd_test::wait_until(
            [&] {
                auto now = wakes(pid);
                return now.contains(main) && now[main].second - before.at(main).second >= frames;
            },
            120s));
        std::map<std::string, long> out;
        for (const auto& [tid, now] : wakes(pid)) {
            auto was = before.find(tid);
            if (tid == main || was == before.end()) continue;
            out[now.first + " (" + tid + ")"] = now.second - was->second.second;
        }
        return out;
    }

    // The threads that woke more than twice in a span of 100 frames with
    // nothing changing. On a loaded machine a change of the start (the
    // library's first scan, the tray's answer) can still arrive in the first
    // span, so a few spans are given: a thread that keeps waking wakes in
    // every one.
    std::map<std::string, long> restless(pid_t pid) {
        std::map<std::string, long> woke;
        for (int span = 0; span < 3; ++span) {
            woke.clear();
            for (const auto& [thread, n] : others_while_main_wakes(pid, 100))
                if (n > 2) woke[thread] = n;
            if (woke.empty()) break;
        }
        return woke;
    }

    vd_test::Desktop desk{vd_test::Desktop::Options{.window_manager = true, .width = 1024, .height = 700}};
    vd_test::TempDir tmp;
};

TEST_F(AppIdle, ShownOrHiddenEveryThreadButTheFramesSleeps) {
    vd_test::SessionBus bus;
    vd_test::TrayHost host(bus, tmp / "host");
    fs::create_directories(tmp / "app");
    vd_test::Child app(kVirodada, {},
                       {"VIRODADA_CONFIG_DIR=" + (tmp / "config").string(), "HOME=" + tmp.path().string(),
                        "XDG_CONFIG_HOME=" + (tmp / "xdg").string(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                        "XDG_VIDEOS_DIR", "VIRODADA_DIAG_DIR", "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0"},
                       tmp / "app");
    auto log = [&] { return vd_test::read_file(tmp / "app" / "stderr"); };
    std::string item;
    ASSERT_TRUE(vd_test::wait_until(
        [&] {
            auto items = host.items();
            if (!items.empty()) item = items[0];
            return !item.empty() && panel_shown();
        },
        60s))
        << log();

    // Shown, with nothing changing: the software renderer's threads among
    // the others, since an unchanged panel is not drawn again. The first
    // frames settle (placement, focus) before the count starts.
    others_while_main_wakes(app.pid(), 40);
    for (const auto& [thread, woke] : restless(app.pid())) {
        ADD_FAILURE() << thread << " woke " << woke << " times while the shown panel changed nothing";
    }

    host.activate(item, 0, 0);
    ASSERT_TRUE(vd_test::wait_until([] { return !panel_shown(); }, 30s)) << "the click did not hide the panel";
    others_while_main_wakes(app.pid(), 40);
    for (const auto& [thread, woke] : restless(app.pid())) {
        ADD_FAILURE() << thread << " woke " << woke << " times while the app was hidden";
    }
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait().status, 0) << log();
}

}  // namespace
