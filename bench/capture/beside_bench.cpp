// A take beside our own windows against FFmpeg's x11grab on the same
// display with the same windows open: a 1920x1080 screen under openbox and
// a compositing manager, a desktop, a browser, a settings window of ours
// (framed by the window manager) and, in the last case, the see-through
// capture-area guide over them all. Each side takes pictures of the whole
// screen (with the guide, of the area it frames, as such a take does, and
// of the whole screen, its dimming included, as a take from the command
// line beside the app's guide does) at 30
// a second for SECS seconds through a relay that counts the X
// requests it sends; printed for both: pictures a second, X requests a
// picture and processor time a picture (user + system), with our ratios to
// FFmpeg's and to our own take without our windows. Fails when either side
// took no picture or the relay counted nothing.
//
//   beside_bench [secs]   (DISPLAY names the X server, :N; run it under openbox and xcompmgr -c)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/capture/bench_screen.hpp"
#include "bench/common/smoke.hpp"
#include "platform/x11/x11.hpp"
#include "tests/testing/x_request_counter.hpp"

extern char** environ;

using namespace virodada;

namespace {

struct Side {
    double pictures = 0, secs = 0, requests = 0, cpu_ms = 0;
    double per_second() const { return secs > 0 ? pictures / secs : 0; }
    double requests_each() const { return pictures > 0 ? requests / pictures : 0; }
    double cpu_each() const { return pictures > 0 ? cpu_ms / pictures : 0; }
};

double cpu_ms(const rusage& u) {
    return (double(u.ru_utime.tv_sec) + double(u.ru_stime.tv_sec)) * 1000 +
           (double(u.ru_utime.tv_usec) + double(u.ru_stime.tv_usec)) / 1000;
}

// Our capture as a take runs it: one picture every 33.3 ms on one thread,
// leaving `excluded` out.
Side ours(vd_test::XRequestCounter& relay, const std::vector<uint32_t>& excluded, const capture::Rect& area,
          int secs) {
    Side side;
    auto grabber = x11::Grabber::open({.display = relay.display(), .socket_folder = relay.folder()});
    if (!grabber) {
        std::fprintf(stderr, "beside_bench: %s\n", fmt::format("{:#}", grabber.error()).c_str());
        return side;
    }
    x11::GrabSettings s;
    s.source = area;
    s.shows_cursor = true;
    s.excluded = excluded;
    // The first pictures learn the windows.
    for (int i = 0; i < 5; ++i) (void)(*grabber)->grab(s, i);
    const uint64_t before = relay.requests();
    rusage u0{}, u1{};
    getrusage(RUSAGE_THREAD, &u0);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(secs);
    constexpr auto kEvery = std::chrono::nanoseconds(1'000'000'000 / 30);
    auto next = start;
    while (next < end) {
        std::this_thread::sleep_until(next);
        if ((*grabber)->grab(s, 0)) side.pictures++;
        next += kEvery;
        // A late picture is dropped, not caught up, as a take does.
        while (next < std::chrono::steady_clock::now()) next += kEvery;
    }
    getrusage(RUSAGE_THREAD, &u1);
    side.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    side.requests = double(relay.requests() - before);
    side.cpu_ms = cpu_ms(u1) - cpu_ms(u0);
    return side;
}

// FFmpeg's x11grab at 30 a second, every picture it takes passed on, none
// encoded.
Side ffmpeg(vd_test::XRequestCounter& relay, const capture::Rect& area, int secs) {
    Side side;
    char log[] = "/tmp/beside-bench-ffmpeg.XXXXXX";
    const int fd = mkstemp(log);
    if (fd < 0) return side;
    const std::string t = std::to_string(secs);
    const std::string size = fmt::format("{}x{}", int(area.width), int(area.height));
    const std::string display = fmt::format("{}+{},{}", relay.display(), int(area.x), int(area.y));
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "info", "-f", "x11grab",
                                     "-framerate", "30", "-draw_mouse", "1", "-video_size", size, "-i", display,
                                     "-t", t,
                                     "-fps_mode", "passthrough", "-f", "null", "-"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd, 2);
    const uint64_t before = relay.requests();
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", &fa, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "beside_bench: cannot run ffmpeg\n");
        return side;
    }
    int status = 0;
    rusage u{};
    wait4(pid, &status, 0, &u);
    side.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    side.requests = double(relay.requests() - before);
    side.cpu_ms = cpu_ms(u);
    ::close(fd);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(log);
    // Its last progress line counts what it took.
    const std::string said = text.str();
    const std::regex frame(R"(frame=\s*(\d+))");
    for (auto it = std::sregex_iterator(said.begin(), said.end(), frame); it != std::sregex_iterator(); ++it) {
        side.pictures = std::stod((*it)[1].str());
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "beside_bench: ffmpeg failed:\n%s\n", said.c_str());
        side.pictures = 0;
    }
    // Its set-up (the first second's wait for the display) is no picture's.
    side.secs = std::min(side.secs, double(secs));
    return side;
}

}  // namespace

int main(int argc, char** argv) {
    const int secs = argc > 1 ? vd_bench::count_arg("beside_bench", "the seconds", argv[1]) : 10;
    const char* display_env = std::getenv("DISPLAY");
    if (!display_env || display_env[0] != ':') {
        std::fprintf(stderr, "beside_bench: DISPLAY must name a display of this computer (:N)\n");
        return 2;
    }
    const std::string display = display_env;
    bench::Screen x;
    if (!x.connect("beside_bench")) return 2;
    const int W = x.s->width_in_pixels, H = x.s->height_in_pixels;
    // FFmpeg's xcb finds a display only in /tmp/.X11-unix: the relay takes
    // the first free number there from 200.
    int as = 200;
    while (as < 300 && (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(as)) ||
                        std::filesystem::exists("/tmp/.X" + std::to_string(as) + "-lock"))) {
        ++as;
    }
    vd_test::XRequestCounter relay(display, "/tmp/.X11-unix", as);
    if (!relay.ok()) {
        std::fprintf(stderr, "beside_bench: cannot start the request relay\n");
        return 2;
    }

    x.open(0, 0, W, H, 0x204060);                    // the desktop
    x.open(60, 40, W * 3 / 4, H * 4 / 5, 0xE0E0E0);  // a browser
    x.sync();
    const xcb_window_t settings = x.open(W / 4, H / 5, 900, 640, 0x303848, true, "com.velmora.virodada");
    const xcb_window_t guide = x.open_guide();
    if (!guide) {
        std::fprintf(stderr, "beside_bench: no 32-bit visual\n");
        return 2;
    }
    xcb_unmap_window(x.c, guide);
    xcb_unmap_window(x.c, settings);
    x.sync();

    struct Case {
        const char* name;
        bool settings, guide;
        capture::Rect area;
    };
    const capture::Rect screen{0, 0, double(W), double(H)};
    // A take with the guide open records the area it frames.
    const capture::Rect framed{double(W / 10), double(H / 8), double(W * 4 / 5), double(H * 3 / 4)};
    const Case cases[] = {
        {"none of our windows", false, false, screen},
        {"the settings window", true, false, screen},
        {"its area, none of ours", false, false, framed},
        {"settings and the guide", true, true, framed},
        // A take of the whole screen beside the guide has its dimming in
        // the picture, to be given back pixel by pixel.
        {"the guide, whole screen", true, true, screen},
    };
    std::printf("%dx%d, %d s a side, 30 pictures a second asked\n", W, H, secs);
    std::printf("%-24s %-8s %9s %12s %12s\n", "", "", "pictures/s", "requests/pic", "cpu ms/pic");
    double alone_cpu = 0;
    bool measured = true;
    for (const Case& c : cases) {
        for (auto [w, shown] : {std::pair{settings, c.settings}, std::pair{guide, c.guide}}) {
            shown ? xcb_map_window(x.c, w) : xcb_unmap_window(x.c, w);
        }
        if (c.guide) x.draw_guide(guide);
        x.sync();
        // The window manager frames and the compositor draws.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::vector<uint32_t> excluded;
        if (c.settings) excluded.push_back(settings);
        if (c.guide) excluded.push_back(guide);
        const Side a = ours(relay, excluded, c.area, secs);
        const Side b = ffmpeg(relay, c.area, secs);
        // The peer of our CPU a picture: our own take of the same area
        // without our windows.
        if (!c.settings && !c.guide) alone_cpu = a.cpu_each();
        for (auto [who, s] : {std::pair{"ours", &a}, std::pair{"x11grab", &b}}) {
            std::printf("%-24s %-8s %9.1f %12.2f %12.2f\n", who == std::string("ours") ? c.name : "", who,
                        s->per_second(), s->requests_each(), s->cpu_each());
        }
        if (b.pictures > 0 && b.cpu_ms > 0) {
            std::printf("%-24s ours/x11grab: pictures/s x%.2f  requests/pic x%.2f  cpu/pic x%.2f", "",
                        a.per_second() / b.per_second(), a.requests_each() / std::max(b.requests_each(), 1e-9),
                        a.cpu_each() / b.cpu_each());
            if (alone_cpu > 0) std::printf("  cpu/pic against ours alone x%.2f", a.cpu_each() / alone_cpu);
            std::printf("\n");
        }
        if (a.pictures == 0 || b.pictures == 0 || a.requests == 0 || b.requests == 0) measured = false;
    }
    xcb_disconnect(x.c);
    if (!measured) {
        std::fprintf(stderr, "beside_bench: a side took no picture or sent no request through the relay\n");
        return 1;
    }
    return 0;
}
