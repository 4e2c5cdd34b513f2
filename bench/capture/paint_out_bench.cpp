// What leaving our own windows out of the picture costs: a 1920x1080 screen
// under a compositing manager with a desktop, two ordinary windows, a tray
// panel and a settings window of ours, and the see-through capture-area
// guide over them all (dimming round a clear middle, a solid outline). Each
// case grabs the whole screen N times and prints the time a grab takes, its
// ratio to the plain grab of the same run (nothing left out) and to the
// 33.3 ms a 30 fps take has for a picture, and a digest of its last picture (the same digest before and after a change
// means the picture is the same).
//
//   paint_out_bench [grabs] [case]   (DISPLAY names the X server; run it under xcompmgr -c;
//                                     case: the number of the one case to run, from 1)
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/capture/bench_screen.hpp"
#include "bench/common/smoke.hpp"
#include "platform/x11/x11.hpp"

using namespace virodada;

namespace {

uint64_t digest(const capture::VideoFrame& f) {
    uint64_t h = 1469598103934665603ull;
    for (uint32_t y = 0; y < f.height; ++y) {
        const uint8_t* row = f.data + size_t(y) * f.stride;
        for (uint32_t x = 0; x < f.width * 4; ++x) {
            if (x % 4 == 3) continue;  // the unused byte
            h = (h ^ row[x]) * 1099511628211ull;
        }
    }
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    const int grabs = argc > 1 ? vd_bench::count_arg("paint_out_bench", "the grabs", argv[1]) : 100;
    const int only = argc > 2 ? std::stoi(argv[2]) : 0;
    bench::Screen x;
    if (!x.connect("paint_out_bench")) return 2;
    const int W = x.s->width_in_pixels, H = x.s->height_in_pixels;

    x.open(0, 0, W, H, 0x204060);                       // the desktop
    x.open(60, 40, W * 3 / 4, H * 4 / 5, 0xE0E0E0);     // a browser
    x.open(W / 2, H / 3, W / 3, H / 2, 0x202020);       // a terminal
    const xcb_window_t settings = x.open(W / 4, H / 5, 900, 640, 0x303848);
    const xcb_window_t panel = x.open(W - 400, H - 660, 380, 620, 0x282830);
    const xcb_window_t guide = x.open_guide();
    if (!guide) {
        std::fprintf(stderr, "paint_out_bench: no 32-bit visual\n");
        return 2;
    }
    x.sync();

    auto grabber = x11::Grabber::open();
    if (!grabber) {
        std::fprintf(stderr, "paint_out_bench: %s\n", fmt::format("{:#}", grabber.error()).c_str());
        return 1;
    }
    struct Case {
        const char* name;
        std::vector<uint32_t> excluded;
    };
    const Case cases[] = {
        {"nothing left out", {}},
        {"the guide", {guide}},
        {"the panel and settings", {panel, settings}},
        {"all three", {guide, panel, settings}},
        {"panel and settings alone", {panel, settings}},  // the guide closed
    };
    x11::GrabSettings s;
    s.source = {0, 0, double(W), double(H)};
    s.shows_cursor = false;
    s.max_frames_alive = 4;
    std::printf("%d grabs of %dx%d each\n", grabs, W, H);
    constexpr double kFrameBudgetMs = 1000.0 / 30;
    double plain_ms = 0;  // the plain grab's mean, the peer of every case
    for (const Case& c : cases) {
        const bool last_case = &c == &cases[std::size(cases) - 1];
        if (last_case) {
            xcb_unmap_window(x.c, guide);
            x.sync();
        }
        if (only && &c != &cases[only - 1]) continue;
        s.excluded = c.excluded;
        // The first grabs redirect the windows and let the manager draw.
        for (int i = 0; i < 5; ++i) (void)(*grabber)->grab(s, i);
        std::vector<double> ms;
        uint64_t last = 0;
        for (int i = 0; i < grabs; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            auto f = (*grabber)->grab(s, i);
            auto t1 = std::chrono::steady_clock::now();
            if (!f) {
                std::fprintf(stderr, "paint_out_bench: %s\n", fmt::format("{:#}", f.error()).c_str());
                return 1;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            if (i == grabs - 1) last = digest(*f);
        }
        std::sort(ms.begin(), ms.end());
        double sum = 0;
        for (double v : ms) sum += v;
        const double mean = sum / grabs;
        if (c.excluded.empty()) plain_ms = mean;
        std::printf("%-24s mean %6.2f ms  median %6.2f ms  p90 %6.2f ms  ", c.name, mean, ms[ms.size() / 2],
                    ms[ms.size() * 9 / 10]);
        if (plain_ms > 0) std::printf("x%.1f of the plain grab  ", mean / plain_ms);
        std::printf("%.2f of a 30 fps picture's time  picture %016llx\n", mean / kFrameBudgetMs,
                    (unsigned long long)last);
    }
    xcb_disconnect(x.c);
    return 0;
}
