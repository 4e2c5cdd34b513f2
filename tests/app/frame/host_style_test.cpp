// The real window loop on a private X server: the contexts of the panel, the
// settings window and the capture-area guide hold the shared style, not the
// toolkit's default one, and the settings window shows its drop-down with
// the settings border around it, as the screen shows it.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/frame/frame.hpp"
#include "chrome/chrome.hpp"
#include "platform/desktop/desktop.hpp"
#include "testing/app_fakes.hpp"
#include "testing/desktop.hpp"
#include "testing/screenshot.hpp"
#include "testing/temp_dir.hpp"
#include "testing/window_loop.hpp"
#include "ui/fonts.hpp"
#include "ui/palette.hpp"
#include "ui/style.hpp"
#include "ui/trace.hpp"

namespace {

using namespace virodada;
using namespace std::chrono_literals;

// Outlives the loop: its context goes with the window inside the loop, so
// the record is never unhooked, and stays reachable here to the end.
ui::trace::Recording* g_recording = nullptr;

// Makes a context current for the life of the scope.
struct Current {
    explicit Current(ImGuiContext* ctx) : previous(ImGui::GetCurrentContext()) { ImGui::SetCurrentContext(ctx); }
    ~Current() { ImGui::SetCurrentContext(previous); }
    ImGuiContext* previous;
};

// The style `ui::apply` installs, read from a context of the test's own.
ImGuiStyle shared_style() {
    ImGuiContext* ctx = ImGui::CreateContext();
    ImGuiStyle style;
    {
        ui::apply(*ctx);
        Current current(ctx);
        style = ImGui::GetStyle();
    }
    ImGui::DestroyContext(ctx);
    return style;
}

bool same(const ImVec2& a, const ImVec2& b) { return a.x == b.x && a.y == b.y; }
bool same(const ImVec4& a, const ImVec4& b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

// What differs between a context's style and the shared one.
std::vector<std::string> differences(const ImGuiStyle& got, const ImGuiStyle& want) {
    std::vector<std::string> out;
    for (int i = 0; i < ImGuiCol_COUNT; ++i)
        if (!same(got.Colors[i], want.Colors[i])) out.push_back(ImGui::GetStyleColorName(i));
    const std::vector<std::pair<const char*, bool>> sizes = {
        {"FrameBorderSize", got.FrameBorderSize == want.FrameBorderSize},
        {"FrameRounding", got.FrameRounding == want.FrameRounding},
        {"PopupRounding", got.PopupRounding == want.PopupRounding},
        {"GrabRounding", got.GrabRounding == want.GrabRounding},
        {"WindowRounding", got.WindowRounding == want.WindowRounding},
        {"WindowBorderSize", got.WindowBorderSize == want.WindowBorderSize},
        {"ItemSpacing", same(got.ItemSpacing, want.ItemSpacing)},
        {"FramePadding", same(got.FramePadding, want.FramePadding)},
    };
    for (const auto& [name, equal] : sizes)
        if (!equal) out.push_back(name);
    return out;
}

struct Shot {
    bool taken = false;
    // The lightest pixel across each edge of the drop-down.
    std::vector<vd_test::Rgb> edges;
};

// The lightest pixel within two pixels of each edge of the drop-down's
// rectangle, across the middle of the edge: left, right, top, bottom.
std::vector<vd_test::Rgb> edge_pixels(const vd_test::Screenshot& s, const ui::trace::Entry& box) {
    const int cx = int((box.min.x + box.max.x) / 2), cy = int((box.min.y + box.max.y) / 2);
    const int left = int(box.min.x), right = int(box.max.x) - 1, top = int(box.min.y), bottom = int(box.max.y) - 1;
    auto lightest = [&](auto at) {
        vd_test::Rgb best{-1, -1, -1};
        for (int d = -2; d <= 2; ++d) {
            auto [x, y] = at(d);
            if (x < 0 || y < 0 || x >= s.width || y >= s.height) continue;
            auto c = s.at(x, y);
            if (c.r + c.g + c.b > best.r + best.g + best.b) best = c;
        }
        return best;
    };
    return {
        lightest([&](int d) { return std::pair{left + d, cy}; }),
        lightest([&](int d) { return std::pair{right + d, cy}; }),
        lightest([&](int d) { return std::pair{cx, top + d}; }),
        lightest([&](int d) { return std::pair{cx, bottom + d}; }),
    };
}

// A 1-point line of the border colour over the drop-down's fill: the
// lightest pixel across the edge is lighter than the fill and no lighter
// than the border. A line between two pixel rows shows in both, half as
// strong, so only part of the way from the fill is asked for.
bool bordered(vd_test::Rgb c) {
    constexpr ui::Color fill = ui::settings_palette::kInactiveFill;
    constexpr ui::Color line = ui::settings_palette::kBorder;
    auto between = [](int v, int low, int high) { return v >= low + 6 && v <= high + 4; };
    return between(c.r, fill.r, line.r) && between(c.g, fill.g, line.g) && between(c.b, fill.b, line.b);
}

TEST(HostStyle, EveryWindowDrawsWithTheSharedStyleAndTheSettingsDropDownIsBordered) {
    vd_test::Desktop desk(vd_test::Desktop::Options{.window_manager = false, .width = 1280, .height = 900});
    ASSERT_FALSE(desk.failure()) << *desk.failure();
    vd_test::TempDir dir;
    ASSERT_EQ(::setenv("VIRODADA_CONFIG_DIR", dir.path().c_str(), 1), 0);
    const ImGuiStyle want = shared_style();
    constexpr ui::Color border = ui::settings_palette::kBorder;
    const vd_test::Rgb border_rgb{border.r, border.g, border.b};

    vd_test::WindowLoop loop;
    auto c = vd_test::FakeApp::base_config();
    c.out_dir = dir.path() / "library";
    c.camera_only = false;
    c.frame = frame::Frame::Landscape;  // so the capture-area guide can open
    auto s = loop.steps(c, dir.path());

    std::vector<std::string> titles;
    std::vector<std::pair<std::string, std::vector<std::string>>> wrong;
    std::optional<ui::trace::Entry> drop_down;
    Shot shot;
    int frames = 0;
    std::optional<std::chrono::steady_clock::time_point> looking_since;
    bool photographed = false;
    auto after_frame = [&](app::VirodadaApp& app, ImGuiContext&) {
        ++frames;
        loop.turn(frames > 4000);
        if (loop.quitting()) return;
        app.settings_open = true;
        auto* host = desktop::Host::current();
        auto window = [&](std::string_view title) -> desktop::Window* {
            for (auto* w : host->windows())
                if (w->title() == title) return w;
            return nullptr;
        };
        desktop::Window* settings = window(chrome::kSettingsTitle);
        if (!settings || settings->presented() < 2) return;
        if (!g_recording) {
            g_recording = new ui::trace::Recording(settings->context());
            return;
        }
        for (const auto& e : g_recording->of(ui::trace::Kind::Choice))
            if (e.label == "Landscape 16:9" && !photographed) drop_down = e;
        if (!drop_down) return;

        // The screen may show the frame a moment after it was presented.
        const auto now = std::chrono::steady_clock::now();
        if (!looking_since) looking_since = now;
        if (!photographed) {
            auto picture = vd_test::Screenshot::of(std::to_string(settings->native_id()));
            if (picture) {
                shot.taken = true;
                shot.edges = edge_pixels(*picture, *drop_down);
                bool all = true;
                for (auto px : shot.edges) all = all && bordered(px);
                if (!all && now - *looking_since < 10s) return;
            } else if (now - *looking_since < 10s) {
                return;
            }
            // Then the capture-area guide, which covers the display and so
            // comes after the picture.
            photographed = true;
            looking_since = now;
            app.edit_crop();
            return;
        }
        auto* guide = window(chrome::kCaptureAreaTitle);
        if ((!guide || guide->frames() < 1) && now - *looking_since < 10s) return;

        for (auto* w : host->windows()) {
            titles.push_back(w->title());
            Current current(w->context());
            auto diff = differences(ImGui::GetStyle(), want);
            // A context made before the atlas was first built draws with
            // the atlas's first font, which is the body font.
            const ImGuiIO& io = ImGui::GetIO();
            const ImFont* drawn = io.FontDefault ? io.FontDefault : io.Fonts->Fonts[0];
            if (drawn != ui::font(ui::TextSizes{}.body)) diff.push_back("the default font");
            if (!diff.empty()) wrong.emplace_back(w->title(), diff);
        }
        loop.quit();
    };

    auto ran = app::frame::run(std::move(s), after_frame);
    ::unsetenv("VIRODADA_CONFIG_DIR");
    ASSERT_TRUE(ran) << ran.error().to_string();

    ASSERT_TRUE(drop_down) << "the settings window never drew its capture-area drop-down";
    for (auto title : {chrome::kMainTitle, chrome::kSettingsTitle, chrome::kCaptureAreaTitle})
        EXPECT_NE(std::find(titles.begin(), titles.end(), std::string(title)), titles.end()) << title << " was not open";
    for (const auto& [title, diff] : wrong) {
        std::string names;
        for (const auto& d : diff) names += " " + d;
        ADD_FAILURE() << "\"" << title << "\" differs from the shared style in" << names;
    }
    ASSERT_TRUE(shot.taken) << "the settings window could not be photographed";
    const char* edge_names[] = {"left", "right", "top", "bottom"};
    for (size_t i = 0; i < shot.edges.size(); ++i)
        EXPECT_TRUE(bordered(shot.edges[i]))
            << edge_names[i] << " edge of the drop-down shows " << vd_test::describe(shot.edges[i]) << ", not the border "
            << vd_test::describe(border_rgb);
}

}  // namespace
