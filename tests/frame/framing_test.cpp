/*
 * Checks how a framing choice becomes a capture: source_rect turns frame and crop into a rectangle
 * inside the display, and output_size turns the same choice plus a resolution limit into even
 * pixel dimensions. Broken numbers are part of the contract, so NaN, infinite, zero and negative
 * input must still give a usable result. The remaining tests pin the texts: debug output, setting
 * names and labels, and the TOML form, where missing keys fall back to the defaults of a plain
 * Framing. Most tests are tables of cases run in a loop, with a trace that names the failing row.
 */
#include "frame/framing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace virodada::frame {
namespace {

// NaN makes ordinary range comparisons false, so it can slip past a simple clamp; infinity is
// tested beside it as the other value that is not finite.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The crop comes before the resolution here, because more cases set it, while Framing itself
// stores the resolution second and the crop last.
Framing framing(Frame f, Crop c = {}, CaptureResolution r = CaptureResolution::Auto) { return Framing{f, r, c}; }

TEST(Framing, SourceRect) {
    struct Case {
        const char* what;
        Framing framing;
        double w, h;
        Rect expected;
    };
    // The largest rectangle of the frame's shape is scaled and then kept inside the display. For
    // the top-right case 1920 by 1080 halves to 960 by 540; the centre at 0.9 puts the left edge
    // at 1728 - 480 = 1248, held to 960, and the top at 108 - 270 = -162, held to 0. Scale is kept
    // between 0.1 and 1, a scale that is not finite counts as 1, and a NaN centre as 0.5.
    const Case cases[] = {
        {"landscape filling a 16:9 display", framing(Frame::Landscape), 1920, 1080, {0, 0, 1920, 1080}},
        {"pushed into the top-right corner",
         framing(Frame::Landscape, {0.9, 0.1, 0.5}),
         1920,
         1080,
         {960, 0, 960, 540}},
        {"landscape on a taller display", framing(Frame::Landscape), 1512, 982, {0, 65.75, 1512, 850.5}},
        {"portrait on a wide display", framing(Frame::Portrait), 1512, 982, {479.8125, 0, 552.375, 982}},
        {"scale below the minimum", framing(Frame::Landscape, {0.5, 0.5, 0.05}), 1920, 1080, {864, 486, 192, 108}},
        {"scale above the maximum", framing(Frame::Landscape, {0.5, 0.5, 2}), 1920, 1080, {0, 0, 1920, 1080}},
        {"scale not a number", framing(Frame::Landscape, {0.5, 0.5, kNaN}), 1920, 1080, {0, 0, 1920, 1080}},
        {"infinite scale", framing(Frame::Landscape, {0.5, 0.5, kInf}), 1920, 1080, {0, 0, 1920, 1080}},
        {"centre not a number", framing(Frame::Landscape, {kNaN, kNaN, 0.5}), 1920, 1080, {480, 270, 960, 540}},
        {"centre far outside", framing(Frame::Portrait, {-3, 7, 0.5}), 1920, 1080, {0, 540, 303.75, 540}},
        {"zero width", framing(Frame::Landscape), 0, 1080, {0, 0, 1, 1}},
        {"negative height", framing(Frame::Portrait), 1920, -1, {0, 0, 1, 1}},
        {"width not a number", framing(Frame::Native), kNaN, 1080, {0, 0, 1, 1}},
        {"infinite height", framing(Frame::Native), 1920, kInf, {0, 0, 1, 1}},
        {"native ignores the crop", framing(Frame::Native, {0.9, 0.1, 0.2}), 1512, 982, {0, 0, 1512, 982}},
        {"native with a broken crop", framing(Frame::Native, {kNaN, kInf, -1}), 1512, 982, {0, 0, 1512, 982}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        Rect r = tc.framing.source_rect(tc.w, tc.h);
        EXPECT_DOUBLE_EQ(r.x, tc.expected.x);
        EXPECT_DOUBLE_EQ(r.y, tc.expected.y);
        EXPECT_DOUBLE_EQ(r.w, tc.expected.w);
        EXPECT_DOUBLE_EQ(r.h, tc.expected.h);
        // Always inside the display.
        if (tc.w > 0 && tc.h > 0 && std::isfinite(tc.w) && std::isfinite(tc.h)) {
            EXPECT_GE(r.x, 0);
            EXPECT_GE(r.y, 0);
            // The small allowance absorbs rounding in the sum of edge and width.
            EXPECT_LE(r.x + r.w, tc.w + 1e-9);
            EXPECT_LE(r.y + r.h, tc.h + 1e-9);
        }
    }
}

TEST(Framing, OutputSize) {
    using R = CaptureResolution;
    struct Case {
        Frame frame;
        R resolution;
        double scale;
        uint32_t pw, ph;
        OutputSize expected;
    };
    // Sizes are rounded and then lowered to an even number, at least 2: portrait on 1080 rows is
    // 607.5 wide, so 608, while 1104.75 becomes 1105 and then 1104. Auto gives landscape and
    // portrait a fixed size and enlarges small crops, but leaves native at the display's size.
    // FullHd only limits: half of 3024 stays 1512.
    const Case cases[] = {
        {Frame::Native, R::Auto, 1, 3024, 1964, {3024, 1964}},
        {Frame::Native, R::UltraHd, 1, 3024, 1964, {3024, 1964}},
        {Frame::Native, R::FullHd, 1, 3024, 1964, {1662, 1080}},
        {Frame::Landscape, R::Auto, 1, 3024, 1964, {1920, 1080}},
        {Frame::Landscape, R::FullHd, 1, 3024, 1964, {1920, 1080}},
        {Frame::Landscape, R::UltraHd, 1, 3024, 1964, {3024, 1700}},
        {Frame::Portrait, R::Auto, 1, 3024, 1964, {1080, 1920}},
        {Frame::Portrait, R::FullHd, 1, 3024, 1964, {1080, 1920}},
        {Frame::Portrait, R::UltraHd, 1, 3024, 1964, {1104, 1964}},
        {Frame::Portrait, R::FullHd, 1, 1920, 1080, {608, 1080}},
        {Frame::Portrait, R::Auto, 1, 1920, 1080, {1080, 1920}},
        {Frame::Landscape, R::FullHd, 0.5, 3024, 1964, {1512, 850}},
        {Frame::Landscape, R::Auto, 0.1, 640, 360, {1920, 1080}},  // a small crop is enlarged
        {Frame::Native, R::Auto, 1, 1, 0, {2, 2}},
        {Frame::Native, R::Auto, 1, 1921, 1081, {1920, 1080}},
        {Frame::Native, R::FullHd, 1, 0, 0, {2, 2}},
        {Frame::Native, R::UltraHd, 1, 1001, 3, {1000, 2}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(fmt::format("{} {} scale {} on {}x{}", tc.frame, tc.resolution, tc.scale, tc.pw, tc.ph));
        Framing f = framing(tc.frame, {0.5, 0.5, tc.scale}, tc.resolution);
        EXPECT_EQ(f.output_size(tc.pw, tc.ph), tc.expected);
    }
}

TEST(Framing, NamesLabelsAndDebugTexts) {
    EXPECT_EQ(fmt::format("{}", Framing{}),
              "Framing { frame: Native, resolution: Auto, crop: Crop { center_x: 0.5, center_y: 0.5, scale: 1.0 } }");
    // The scale is 0.3 stored as a float and widened to double, so the text must keep enough
    // digits to read back the same value. Whole numbers still show a decimal part, as in 2.0.
    EXPECT_EQ(fmt::format("{}", Framing{Frame::Portrait, CaptureResolution::UltraHd, {0.1, 2, 0.30000001192092896}}),
              "Framing { frame: Portrait, resolution: UltraHd, crop: Crop { center_x: 0.1, center_y: 2.0, scale: "
              "0.30000001192092896 } }");
    EXPECT_EQ(fmt::format("{} {}", Frame::Landscape, CaptureResolution::FullHd), "Landscape FullHd");
    EXPECT_EQ(debug_float(kNaN), "NaN");
    EXPECT_EQ(debug_float(-kInf), "-inf");
    EXPECT_EQ(debug_float(1e20), "1e20");
    EXPECT_EQ(debug_float(1.5e-7), "1.5e-7");

    const char* frames[][2] = {
        {"native", "Full display"}, {"landscape", "Landscape 16:9"}, {"portrait", "Shorts 9:16"}};
    // The rows above follow the order of kFrames, and its size drives the loop, so a new frame
    // needs a row there or the index runs past the table. The same holds for kResolutions below.
    for (size_t i = 0; i < kFrames.size(); ++i) {
        EXPECT_EQ(name(kFrames[i]), frames[i][0]);
        EXPECT_EQ(label(kFrames[i]), frames[i][1]);
    }
    const char* resolutions[][2] = {{"auto", "Auto"}, {"full_hd", "Up to 1080p"}, {"ultra_hd", "Up to 4K"}};
    for (size_t i = 0; i < kResolutions.size(); ++i) {
        EXPECT_EQ(name(kResolutions[i]), resolutions[i][0]);
        EXPECT_EQ(label(kResolutions[i]), resolutions[i][1]);
    }
}

TEST(Framing, SettingsKeys) {
    struct Case {
        const char* text;
        Framing expected;
    };
    // Whole numbers are accepted as floats, and unknown keys such as extra are ignored. The array
    // form is positional, centre x, centre y, scale, and a missing tail takes its default: [1, 0]
    // gives 1, 0 and scale 1.
    const Case cases[] = {
        {"", Framing{}},
        {"frame = \"landscape\"\ncapture_resolution = \"full_hd\"\n",
         Framing{Frame::Landscape, CaptureResolution::FullHd, {}}},
        {"crop = { scale = 1 }\n", Framing{}},
        {"[crop]\ncenter_x = 0.2\nscale = 0.4\nextra = \"x\"\n",
         Framing{Frame::Native, CaptureResolution::Auto, {0.2, 0.5, 0.4}}},
        {"crop = [1, 0]\n", Framing{Frame::Native, CaptureResolution::Auto, {1.0, 0.0, 1.0}}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        auto doc = toml_io::parse_toml(tc.text).value();
        toml_io::TomlRecord r = toml_io::TomlRecord::of_document(doc);
        Framing f;
        f.frame = read_frame(r.get("frame")).value();
        f.resolution = read_capture_resolution(r.get("capture_resolution")).value();
        f.crop = read_crop(r.get("crop")).value();
        EXPECT_EQ(f, tc.expected);
    }
    auto doc = toml_io::parse_toml("frame = \"Landscape\"\ncrop = 0.5\n").value();
    toml_io::TomlRecord r = toml_io::TomlRecord::of_document(doc);
    EXPECT_FALSE(read_frame(r.get("frame")).has_value());
    EXPECT_EQ(read_crop(r.get("crop")).error().to_string(),
              "invalid type: floating point `0.5`, expected struct Crop for key `crop` at line 2, column 8");

    toml_io::TomlWriter w;
    // Whole values are written with a decimal part, so they stay floats in the file.
    write_crop(w, Crop{1, 0, 1});
    EXPECT_EQ(std::move(w).finish().value(), "[crop]\ncenter_x = 1.0\ncenter_y = 0.0\nscale = 1.0\n");
}

}  // namespace
}  // namespace virodada::frame
