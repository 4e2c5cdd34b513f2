// The guide's paint on a real window: a screenshot shows the dimming bands
// around the area, the outline and the corner handles.

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>

#include "frame/guide.hpp"
#include "platform/desktop/desktop.hpp"
#include "testing/desktop.hpp"
#include "ui/fonts.hpp"
#include "ui/style.hpp"

namespace virodada::frame {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 640;
constexpr int kHeight = 400;

struct Pixel {
    int r = 0, g = 0, b = 0;
    // Compares the three channels exactly, with no tolerance, so the colours expected below have
    // to match to the last unit.
    bool operator==(const Pixel&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a pixel in a failed
// comparison, so it has to stay in the namespace of Pixel.
void PrintTo(const Pixel& p, std::ostream* os) { *os << "rgb(" << p.r << "," << p.g << "," << p.b << ")"; }

// A binary PPM of the window, as ImageMagick's import takes it.
struct Shot {
    int width = 0, height = 0;
    std::string data;

    static std::optional<Shot> of(uint32_t window) {
        auto out = vd_test::run_tool({"import", "-window", std::to_string(window), "-depth", "8", "ppm:-"});
        if (!out) return std::nullopt;
        Shot s;
        int max = 0, used = 0;
        // %n stores the number of characters read so far and does not count as a conversion, so a
        // complete header gives 3. A maximum of 255 means one byte per channel, which at() relies
        // on.
        if (std::sscanf(out->c_str(), "P6 %d %d %d%n", &s.width, &s.height, &max, &used) != 3 || max != 255)
            return std::nullopt;
        // One whitespace byte separates the header from the pixels, hence the + 1.
        s.data = out->substr(used + 1);
        // With this much data, at() stays in range for every x below width and y below height;
        // at() itself does not check.
        if (s.data.size() < size_t(s.width) * s.height * 3) return std::nullopt;
        return s;
    }
    Pixel at(int x, int y) const {
        // Rows run from the top, three bytes to a pixel. In a 640 wide shot, (320, 200) starts at
        // (200 * 640 + 320) * 3 = 384960.
        size_t i = (size_t(y) * width + x) * 3;
        // char may be signed, so without the cast to uint8_t a full channel could read as -1
        // instead of 255.
        auto byte = [&](size_t k) { return int(uint8_t(data[i + k])); };
        return Pixel{byte(0), byte(1), byte(2)};
    }
};

TEST(GuidePixels, DimsOutsideTheAreaAndOutlinesIt) {
    vd_test::Desktop desktop(vd_test::Desktop::Options{.window_manager = false});
    ASSERT_FALSE(desktop.failure()) << *desktop.failure();
    auto host = desktop::Host::init();
    ASSERT_TRUE(host) << host.error().to_string();
    ui::load_fonts((*host)->atlas());
    (*host)->fonts_changed();
    // White under the guide, so the dimming shows as grey.
    auto window = (*host)->open({.title = "Virodada capture area",
                                 .size = {kWidth, kHeight},
                                 .decorated = false,
                                 .resizable = false,
                                 .clear_colour = {1, 1, 1, 1}});
    ASSERT_TRUE(window) << window.error().to_string();
    desktop::Window& w = **window;
    ui::apply(*w.context());

    // A half-size 16:9 area in the middle: 320 × 180 at (160, 110).
    Framing framing{.frame = Frame::Landscape, .crop = {0.5, 0.5, 0.5}};
    auto draw = [&] {
        w.begin_frame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        // ImGui reads the padding in Begin, so it is pushed before that call and popped straight
        // after, which keeps it off windows opened later in the frame.
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::Begin("guide", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoBringToFrontOnFocus);
        ImGui::PopStyleVar();
        guide_during(Rect{0, 0, kWidth, kHeight}, framing, false);
        ImGui::End();
        w.end_frame();
    };

    const Pixel white{255, 255, 255};
    // 255 * (1 - 115 / 255) = 140 in each channel.
    const Pixel dimmed{140, 140, 140};  // white under black at alpha 115
    const Pixel outline{97, 225, 191};
    const Pixel panel{14, 14, 16};  // the tools panel's fill, in its top margin
    std::optional<Shot> shot;
    // Each check replaces shot, so on success it holds the very picture that passed, and the
    // probes below read that one.
    bool drawn = vd_test::wait_until(
        [&] {
            shot = Shot::of(w.native_id());
            // The panel sizes itself on its first frame and shows on the next.
            return shot && shot->width == kWidth && shot->at(320, 200) == white && shot->at(20, 200) == dimmed &&
                   shot->at(320, 30) == panel;
        },
        60s,
        [&] {
            draw();
            (*host)->wait(20ms);
        });
    ASSERT_TRUE(drawn) << "the guide and its panel never showed on the window";

    struct Probe {
        const char* what;
        int x, y;
        Pixel want;
    };
    // The area covers x 160 to 480 and y 110 to 290. The idle outline runs 1.5 inside its edge, so
    // 161 and 288 fall on it. The handle probes lie two or three pixels beyond a corner, where
    // only the handle can turn the dimming white.
    const Probe probes[] = {
        {"left band", 40, 200, dimmed},
        {"right band", 600, 200, dimmed},
        {"top band, above the panel", 200, 8, dimmed},
        {"bottom band", 320, 380, dimmed},
        {"left of the area's bottom-left handle", 150, 300, dimmed},
        {"inside the area", 320, 200, white},
        {"inside, near its left edge", 170, 200, white},
        {"outline on the area's left edge", 161, 200, outline},
        {"outline on the area's bottom edge", 320, 288, outline},
        {"bottom-left handle outside the area", 157, 292, white},
        {"top-right handle outside the area", 483, 107, white},
    };
    for (const Probe& p : probes) EXPECT_EQ(shot->at(p.x, p.y), p.want) << p.what;

    window->reset();
}

}  // namespace
}  // namespace virodada::frame
