// What names in a script the UI font lacks cost as the library list draws
// them: 60 recordings named with 40 distinct CJK ideographs each (2,400 in
// all) are scrolled through once, the glyphs each frame lacked merged in
// between frames as the app does, against the same list named in ASCII. Each
// list runs in a process of its own; the figures are its resident memory
// (from /proc) before and after, its peak, the main thread's CPU time of
// each call after a frame (noting the glyphs, asking fontconfig, handing the
// build to its worker, putting a finished build in place), and how long
// after a frame its new glyphs were drawable. Goals: the CJK list grows the
// process by at most 150 MiB more than the ASCII one, and no batch costs a
// frame 30 ms. Needs an installed CJK font (fonts-wqy-microhei).
// Run by hand, from a release build:
//   library_glyphs_bench

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/app.hpp"
#include "bench/common/frame_cost.hpp"
#include "base/utf8.hpp"
#include "testing/app_fakes.hpp"
#include "testing/ui_frame.hpp"
#include "ui/fonts.hpp"

namespace app = virodada::app;
namespace ui = virodada::ui;

namespace {

constexpr int kNames = 60;
constexpr int kPerName = 40;

// VmRSS or VmHWM of this process, in MiB.
double status_mib(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    double kib = 0;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, n) == 0 && line[n] == ':') kib = std::atof(line + n + 1);
    }
    std::fclose(f);
    return kib / 1024;
}

std::string name_of(int i, bool cjk) {
    std::string s = cjk ? "\u5f55\u50cf " : "Recording ";
    for (int k = 0; k < kPerName; ++k) {
        if (cjk)
            virodada::append_utf8(s, char32_t(0x4E00 + i * kPerName + k));
        else
            s += char('a' + (i + k) % 26);
    }
    return s;
}

ImGuiWindow* list_window() {
    for (ImGuiWindow* w : GImGui->Windows)
        if (std::strstr(w->Name, "/library-list_")) return w;
    return nullptr;
}

struct Figures {
    double rss_before = 0, rss_after = 0, peak = 0;
    std::vector<double> batches_ms;
    double idle_worst_ms = 0, latency_worst_ms = 0;
    int glyphs = 0, entries = 0, tex_w = 0, tex_h = 0;
};

Figures run(bool cjk) {
    Figures out;
    vd_test::FakeApp fake;
    app::VirodadaApp& a = *fake.app;
    vd_test::HeadlessUi hui(ImVec2(340, 700));
    auto& lib = a.library;
    lib.scanned_folder = a.config.out_dir;
    lib.rescan_at = a.clock().now() + std::chrono::hours(24);
    for (int i = 0; i < kNames; ++i) {
        auto name = name_of(i, cjk);
        lib.entries.push_back({.path = a.config.out_dir / name / "video.mp4",
                               .name = name,
                               .detail = "14 Dec 2026 \u00b7 17:05 \u00b7 3:07",
                               .id = fmt::format("id-{}", i)});
    }
    lib.chosen = true;
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    // A frame and what the main loop does after it: the glyphs it lacked
    // are handed to the worker, and a finished build is put in place. The
    // main thread's share of that is the frame's freeze.
    auto after_frame = [&] {
        const double t0 = vd_bench::thread_cpu_seconds();
        const bool changed = ui::load_noted_glyphs(atlas);
        const double ms = (vd_bench::thread_cpu_seconds() - t0) * 1000;
        if (changed) {
            unsigned char* pixels = nullptr;
            atlas.GetTexDataAsRGBA32(&pixels, &out.tex_w, &out.tex_h);
            out.batches_ms.push_back(ms);
        } else if (ms > out.idle_worst_ms) {
            out.idle_worst_ms = ms;
        }
    };
    auto frame = [&] {
        hui.frame([&] { a.show_library(); });
        after_frame();
        // The next rows wait for this batch, as a user scrolling on would
        // see it drawn a few frames later.
        const auto started = std::chrono::steady_clock::now();
        bool waited = false;
        while (ui::glyphs_pending()) {
            waited = true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            after_frame();
        }
        if (waited) {
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            out.latency_worst_ms = std::max(out.latency_worst_ms, ms);
        }
    };
    for (int i = 0; i < 5; ++i) frame();
    out.batches_ms.clear();
    out.rss_before = status_mib("VmRSS");
    // Half a list's height a frame, to the end and a little past it.
    for (float y = 0;; y += 116) {
        if (ImGuiWindow* w = list_window()) ImGui::SetScrollY(w, y);
        frame();
        frame();
        ImGuiWindow* w = list_window();
        if (!w || y > w->ScrollMax.y + 232) break;
    }
    out.rss_after = status_mib("VmRSS");
    out.peak = status_mib("VmHWM");
    for (ImFont* f : atlas.Fonts) out.glyphs += f->Glyphs.Size;
    for (const ImFontConfig& c : atlas.ConfigData) out.entries += c.MergeMode ? 1 : 0;
    return out;
}

// One list in a child process, so neither sees the other's caches.
void in_child(bool cjk, Figures& into) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Figures f = run(cjk);
        std::string line = fmt::format("{} {} {} {} {} {} {} {} {}", f.rss_before, f.rss_after, f.peak, f.glyphs,
                                       f.entries, f.tex_w, f.tex_h, f.idle_worst_ms, f.latency_worst_ms);
        for (double ms : f.batches_ms) line += fmt::format(" {}", ms);
        line += "\n";
        (void)!::write(fds[1], line.data(), line.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::vector<double> v;
    for (char* p = text.data(); *p && *p != '\n';) {
        char* end = nullptr;
        v.push_back(std::strtod(p, &end));
        if (end == p) break;
        p = end;
    }
    if (v.size() < 9) return;
    into.rss_before = v[0], into.rss_after = v[1], into.peak = v[2];
    into.glyphs = int(v[3]), into.entries = int(v[4]), into.tex_w = int(v[5]), into.tex_h = int(v[6]);
    into.idle_worst_ms = v[7], into.latency_worst_ms = v[8];
    into.batches_ms.assign(v.begin() + 9, v.end());
}

void print(const char* what, const Figures& f) {
    const double worst = f.batches_ms.empty() ? 0 : *std::max_element(f.batches_ms.begin(), f.batches_ms.end());
    double sum = 0;
    for (double ms : f.batches_ms) sum += ms;
    fmt::print("{:<6} RSS {:6.1f} -> {:6.1f} MiB (+{:6.1f})  peak {:6.1f} MiB  batches {:3}  main thread: worst {:6.2f} ms"
               "  mean {:6.2f} ms  other calls worst {:5.2f} ms  glyphs drawn after at most {:6.1f} ms  glyphs {:6}"
               "  merged entries {:3}  texture {}x{}\n",
               what, f.rss_before, f.rss_after, f.rss_after - f.rss_before, f.peak, f.batches_ms.size(), worst,
               f.batches_ms.empty() ? 0 : sum / double(f.batches_ms.size()), f.idle_worst_ms, f.latency_worst_ms,
               f.glyphs, f.entries, f.tex_w, f.tex_h);
}

}  // namespace

int main() {
    Figures ascii, cjk;
    in_child(false, ascii);
    in_child(true, cjk);
    print("ASCII", ascii);
    print("CJK", cjk);
    // The same app with the same list, in the two scripts, once each has
    // drawn all of it.
    const double extra = cjk.rss_after - ascii.rss_after;
    double worst = cjk.batches_ms.empty() ? 0 : *std::max_element(cjk.batches_ms.begin(), cjk.batches_ms.end());
    worst = std::max(worst, cjk.idle_worst_ms);
    fmt::print("{} distinct CJK characters: +{:.1f} MiB against ASCII (peak +{:.1f}; goal <= 150: {}), worst batch {:.2f} ms "
               "of the main thread (goal < 30: {})\n",
               kNames * kPerName, extra, cjk.peak - ascii.peak, extra <= 150 ? "met" : "missed", worst,
               worst < 30 ? "met" : "missed");
    return 0;
}
