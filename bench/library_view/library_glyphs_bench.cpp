// What names in a script the UI font lacks cost the real app: the program
// (the test build of it, which writes the widgets it drew and its glyph
// builds to VD_TEST_PANEL_TRACE) runs on a private X server with openbox and
// its OpenGL path (Mesa's llvmpipe), showing a library of 60 recordings each
// named with 40 CJK ideographs no other name has (2,400 in all), scrolled
// through to the end with the mouse wheel; then the same list named in
// ASCII, in a process of its own. Each step waits on the app: for other
// rows in view and no glyph build pending. The figures: each process's resident
// memory (VmRSS from /proc) once the list is drawn whole and after the
// scroll, its peak (VmHWM), the glyph builds put in place, and the main
// thread's longest turn (wall time from its wake-up to the end of the frame,
// fontconfig's question, the worker's start, the swap and the texture's
// upload all included) while glyphs were built or put in place. Goals: the
// CJK list grows the app by at most 150 MiB over its ASCII self, and no
// turn takes 30 ms. It fails, saying why, when it measured nothing: no font
// draws the characters, the app died, no build was put in place.
// Run by hand from a release build with the tests, under the test services:
//   eval "$(scripts/dev-services start)"; build/release/bench/library_view/library_glyphs_bench

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "main/panel_trace.hpp"
#include "recordings/bundle.hpp"
#include "testing/child_process.hpp"
#include "testing/desktop.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace panel = vd_test::panel;
using namespace std::chrono_literals;

constexpr int kNames = 60;
constexpr int kPerName = 40;
constexpr double kGrowthGoalMib = 150;
constexpr double kTurnGoalMs = 30;

// A line of /proc/<pid>/status, in MiB; nothing once the process is gone.
std::optional<double> status_mib(pid_t pid, const std::string& key) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + ":")) return std::atof(line.c_str() + key.size() + 1) / 1024;
    return std::nullopt;
}

bool alive(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

std::string name_of(int i, bool cjk) {
    std::string s = (cjk ? "\u5f55\u50cf " : "Recording ") + fmt::format("{:02} ", i);
    for (int k = 0; k < kPerName; ++k) {
        if (cjk)
            virodada::append_utf8(s, char32_t(0x4E00 + i * kPerName + k));
        else
            s += char('a' + (i + k) % 26);
    }
    return s;
}

struct Figures {
    double drawn = 0, scrolled = 0, peak = 0;
    panel::Glyphs glyphs;
    size_t whole = 0;
};

std::optional<Figures> measure(bool cjk, std::string& why) {
    vd_test::TempDir tmp;
    const fs::path library = tmp / "library", trace = tmp / "panel.txt";
    fs::create_directories(library);
    fs::create_directories(tmp / "config");
    fs::create_directories(tmp / "app");
    vd_test::write_file(tmp / "config" / "config.toml",
                        "out_dir = \"" + library.string() +
                            "\"\nmenu_bar = false\nautostart = false\n"
                            "[audio_effects]\nnoise_reduction = false\nvoice_isolation = false\n"
                            "auto_level = false\nloudness = false\n");
    std::vector<std::string> names;
    for (int i = 0; i < kNames; ++i) {
        names.push_back(name_of(i, cjk));
        const fs::path b = library / names.back();
        fs::create_directories(b);
        auto made = virodada::recordings::initialize_at(b, "video.mp4", std::chrono::system_clock::now());
        if (made) {
            vd_test::write_file(b / "video.mp4", "not really a video");
            made = virodada::recordings::finalized(b / "video.mp4", 3, 0);
        }
        if (!made) {
            why = "could not make the library's bundles: " + made.error().to_string();
            return std::nullopt;
        }
    }
    vd_test::Child app(VD_APP_UNDER_TEST, {},
                       {"VIRODADA_CONFIG_DIR=" + (tmp / "config").string(), "HOME=" + tmp.path().string(),
                        "XDG_CONFIG_HOME=" + (tmp / "xdg").string(), "XDG_DATA_HOME=" + (tmp / "data").string(),
                        "VIRODADA_DIAG_DIR", "VD_TEST_PANEL_TRACE=" + trace.string()},
                       tmp / "app");
    auto died = [&] {
        if (alive(app.pid())) return false;
        why = "the app ended:\n" + vd_test::read_file(tmp / "app" / "stderr");
        return true;
    };
    for (int tries = 0; tries < 5 && !panel::find(trace, "Saved recordings"); ++tries) {
        if (auto tab = panel::find(trace, "Recordings"); tab && tab->enabled)
            if (auto win = panel::window())
                vd_test::Desktop::xdotool({"mousemove", "--window", *win, std::to_string(tab->x), std::to_string(tab->y),
                                           "click", "1"});
        vd_test::wait_until([&] { return panel::find(trace, "Saved recordings").has_value() || died(); }, 20s);
    }
    if (died()) return std::nullopt;
    auto settled = [&] {
        auto g = panel::glyphs(trace);
        return g && !g->pending;
    };
    std::set<std::string> whole;
    auto in_view = [&] {
        std::set<std::string> out;
        for (const auto& w : panel::read(trace)) {
            if (std::find(names.begin(), names.end(), w.label) == names.end()) continue;
            out.insert(w.label);
            if (w.unglyphed == 0) whole.insert(w.label);
        }
        return out;
    };
    std::optional<panel::Widget> first;
    const bool drawn = vd_test::wait_until([&] {
        for (const auto& n : names)
            if ((first = panel::find(trace, n)) && first->unglyphed == 0) return settled();
        return died();
    }, 180s);
    if (died()) return std::nullopt;
    if (!drawn) {
        why = "no name was ever drawn whole: is a font with the characters installed (fonts-wqy-microhei)?\n" +
              vd_test::read_file(trace);
        return std::nullopt;
    }
    Figures out;
    out.drawn = status_mib(app.pid(), "VmRSS").value_or(0);
    auto win = panel::window();
    if (!win || !vd_test::Desktop::xdotool({"mousemove", "--window", *win, std::to_string(first->x), std::to_string(first->y)})) {
        why = "the panel's window was not found";
        return std::nullopt;
    }
    // Three notches at a time (less than the list's height), waiting each
    // time for other rows and no build pending, to one end and back to the
    // other until every name was seen.
    for (const char* wheel : {"5", "4"}) {
        for (int step = 0; step < 200 && whole.size() < names.size(); ++step) {
            const auto shown = in_view();
            vd_test::Desktop::xdotool({"click", "--repeat", "3", "--delay", "30", wheel});
            if (!vd_test::wait_until([&] { return (in_view() != shown && settled()) || died(); }, 10s)) break;
            if (died()) return std::nullopt;
        }
    }
    in_view();
    out.scrolled = status_mib(app.pid(), "VmRSS").value_or(0);
    out.peak = status_mib(app.pid(), "VmHWM").value_or(0);
    out.whole = whole.size();
    auto g = panel::glyphs(trace);
    if (!g || died()) {
        if (why.empty()) why = "the app wrote no glyph line";
        return std::nullopt;
    }
    out.glyphs = *g;
    return out;
}

}  // namespace

int main() {
    if (!std::getenv("PULSE_SERVER")) {
        std::fprintf(stderr, "needs the test services: eval \"$(scripts/dev-services start)\" first\n");
        return 2;
    }
    vd_test::Desktop desk{vd_test::Desktop::Options{.window_manager = true, .width = 1280, .height = 800}};
    if (desk.failure()) {
        std::fprintf(stderr, "no X server: %s\n", desk.failure()->c_str());
        return 1;
    }
    std::string why;
    auto ascii = measure(false, why);
    if (!ascii) {
        std::fprintf(stderr, "ASCII list: nothing measured: %s\n", why.c_str());
        return 1;
    }
    auto cjk = measure(true, why);
    if (!cjk) {
        std::fprintf(stderr, "CJK list: nothing measured: %s\n", why.c_str());
        return 1;
    }
    for (const auto& [what, f] : {std::pair{"ASCII", *ascii}, std::pair{"CJK", *cjk}})
        fmt::print("{:<6} RSS drawn {:6.1f} MiB, scrolled {:6.1f} MiB, peak {:6.1f} MiB; names whole {}/{}; builds placed {}; "
                   "glyph turns {}, longest {:.2f} ms\n",
                   what, f.drawn, f.scrolled, f.peak, f.whole, kNames, f.glyphs.placed, f.glyphs.turns, f.glyphs.worst_ms);
    if (cjk->glyphs.placed == 0 || cjk->glyphs.turns == 0 || cjk->whole < size_t(kNames)) {
        std::fprintf(stderr, "CJK list: nothing measured: %d builds placed, %d turns, %zu of %d names drawn whole\n",
                     cjk->glyphs.placed, cjk->glyphs.turns, cjk->whole, kNames);
        return 1;
    }
    const double growth = cjk->scrolled - ascii->scrolled;
    const double worst = cjk->glyphs.worst_ms;
    const bool met = growth <= kGrowthGoalMib && worst < kTurnGoalMs;
    fmt::print("{} distinct CJK characters: +{:.1f} MiB over ASCII (peak +{:.1f}; goal <= {:.0f}: {}); longest main-thread "
               "turn while glyphs arrived {:.2f} ms (goal < {:.0f}: {})\n",
               kNames * kPerName, growth, cjk->peak - ascii->peak, kGrowthGoalMib, growth <= kGrowthGoalMib ? "met" : "missed",
               worst, kTurnGoalMs, worst < kTurnGoalMs ? "met" : "missed");
    return met ? 0 : 3;
}
