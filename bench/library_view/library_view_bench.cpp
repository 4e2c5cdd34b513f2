// The recordings library view's cost per frame with 10, 1,000 and 10,000
// recordings listed (entries made in memory, no folder read, no scan), each
// against an empty frame of the same toolkit context. Only the rows in view
// are built, so the frame should cost the same at every size: the goal is
// 10,000 within 1.5x of 10. Fails when a frame took no time. Run by hand:
//   library_view_bench [--frames N]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <imgui.h>

#include "app/app.hpp"
#include "bench/common/frame_cost.hpp"
#include "bench/common/smoke.hpp"
#include "testing/app_fakes.hpp"
#include "testing/ui_frame.hpp"

namespace fs = std::filesystem;
namespace app = virodada::app;

namespace {

vd_bench::FrameCost view_cost(vd_test::HeadlessUi& ui, app::VirodadaApp& a, int frames) {
    return vd_bench::frame_cost(frames, [&] { ui.frame([&] { a.show_library(); }); }, [&] { ui.frame([] {}); });
}

vd_bench::FrameCost measure(size_t count, int frames) {
    vd_test::FakeApp fake;
    app::VirodadaApp& a = *fake.app;
    vd_test::HeadlessUi ui(ImVec2(340, 700));

    // As after a scan: the folder counts as read and the next scan is far off.
    auto& lib = a.library;
    lib.scanned_folder = a.config.out_dir;
    lib.rescan_at = a.clock().now() + std::chrono::hours(24);
    for (size_t i = 0; i < count; ++i) {
        auto name = fmt::format("rec-20261214-{:06}", count - i);
        lib.entries.push_back({.path = a.config.out_dir / name / "video.mp4",
                               .name = name,
                               .detail = "14 Dec 2026 · 17:05 · 3:07",
                               .id = fmt::format("id-{}", i)});
    }
    lib.chosen = true;
    return view_cost(ui, a, frames);
}

}  // namespace

int main(int argc, char** argv) {
    int frames = vd_bench::full_or_smoke(2000, 50);
    vd_bench::Measured measured("library_view_bench");
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--frames") == 0)
            frames = std::max(50, vd_bench::count_arg("library_view_bench", "--frames", argv[i + 1]));
    }
    double small = 0;
    for (size_t n : {size_t{10}, size_t{1000}, size_t{10000}}) {
        auto cost = measure(n, frames);
        measured(cost.view_ms > 0 && cost.empty_ms > 0, "a frame that took no time");
        // The view's own share: the whole frame less an empty one.
        double ms = std::max(0.0, cost.view_ms - cost.empty_ms);
        if (n == 10) small = ms;
        fmt::print("{:>6} recordings  view {:7.4f} ms CPU/frame   whole frame {:7.4f} ms   empty frame {:7.4f} ms\n", n,
                   ms, cost.view_ms, cost.empty_ms);
        if (n == 10000) {
            double ratio = small > 0 ? ms / small : 0;
            fmt::print("10,000 vs 10: {:.2f}x   goal <= 1.5x: {}\n", ratio, ratio <= 1.5 ? "met" : "missed");
        }
    }
    return measured.code();
}
