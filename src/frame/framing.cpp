/*
 * Works out which rectangle of a display is recorded and how large the encoded picture is, and
 * converts the settings behind both to and from text. source_rect applies the preset and crop to a
 * display's size; output_size scales that rectangle down under a resolution limit, but does not
 * consult it when the resolution is Auto. Nothing here keeps state.
 */
#include "frame/framing.hpp"

#include <algorithm>
#include <cmath>

namespace virodada::frame {

namespace {

// name() indexes this table by the enum's value, so its rows, like those of kResolutionNames, must
// keep the enum's order.
constexpr std::pair<std::string_view, Frame> kFrameNames[] = {
    {"native", Frame::Native}, {"landscape", Frame::Landscape}, {"portrait", Frame::Portrait}};
constexpr std::pair<std::string_view, CaptureResolution> kResolutionNames[] = {
    {"auto", CaptureResolution::Auto},
    {"full_hd", CaptureResolution::FullHd},
    {"ultra_hd", CaptureResolution::UltraHd}};

constexpr double kLandscapeRatio = 16.0 / 9.0;
constexpr double kPortraitRatio = 9.0 / 16.0;

// Bounds for the longer and shorter side rather than for width and height, so a portrait picture
// under kFullHd may reach 1080 × 1920.
struct Limits {
    double longest;
    double shortest;
};
constexpr Limits kFullHd{1920, 1080};
constexpr Limits kUltraHd{3840, 2160};
constexpr OutputSize kAutoLandscape{1920, 1080};
constexpr OutputSize kAutoPortrait{1080, 1920};

bool usable(double v) { return std::isfinite(v) && v > 0; }

// Without this floor, even() would turn a 1 into 0.
uint32_t at_least_two(double v) { return static_cast<uint32_t>(std::max(v, 2.0)); }

// Rounds down, 1081 to 1080, so a size within the limits stays within them.
uint32_t even(uint32_t v) { return v & ~uint32_t{1}; }

}  // namespace

std::string_view name(Frame f) { return kFrameNames[static_cast<size_t>(f)].first; }
std::string_view name(CaptureResolution r) { return kResolutionNames[static_cast<size_t>(r)].first; }

std::string_view label(Frame f) {
    switch (f) {
    case Frame::Native: return "Full display";
    case Frame::Landscape: return "Landscape 16:9";
    case Frame::Portrait: return "Shorts 9:16";
    }
    return "";
}

std::string_view label(CaptureResolution r) {
    switch (r) {
    case CaptureResolution::Auto: return "Auto";
    case CaptureResolution::FullHd: return "Up to 1080p";
    case CaptureResolution::UltraHd: return "Up to 4K";
    }
    return "";
}

// Takes the largest fit of the preset's shape, shrinks it by the scale and places it by its
// centre. Portrait on 2560 × 1440 fits 810 × 1440; scale 0.5 with a centred crop gives 405 × 720
// at (1077.5, 360).
Rect Framing::source_rect(double width, double height) const {
    if (!usable(width) || !usable(height)) return Rect{0, 0, 1, 1};
    if (frame == Frame::Native) return Rect{0, 0, width, height};
    double ratio = frame == Frame::Landscape ? kLandscapeRatio : kPortraitRatio;
    // NaN would pass through std::clamp unchanged, so it has to be replaced first.
    double s = std::isfinite(crop.scale) ? crop.scale : 1.0;
    // A scale above 1 would outgrow the display and put the upper bounds of the position clamps
    // below zero.
    s = std::clamp(s, kMinCropScale, kMaxCropScale);
    double fit_w = width;
    double fit_h = width / ratio;
    if (width / height > ratio) {
        fit_w = height * ratio;
        fit_h = height;
    }
    double w = fit_w * s;
    double h = fit_h * s;
    double cx = std::isfinite(crop.center_x) ? crop.center_x : 0.5;
    double cy = std::isfinite(crop.center_y) ? crop.center_y : 0.5;
    // Clamped so the rectangle stays on the display; a centre near an edge
    // pushes it against that edge.
    double x = std::clamp(width * cx - w / 2, 0.0, width - w);
    double y = std::clamp(height * cy - h / 2, 0.0, height - h);
    return Rect{x, y, w, h};
}

OutputSize Framing::output_size(uint32_t pixel_width, uint32_t pixel_height) const {
    OutputSize size;
    // Auto gives the two shaped presets a fixed size whatever the display or crop, while Native
    // follows the display's pixels with no upper limit.
    if (resolution == CaptureResolution::Auto) {
        switch (frame) {
        case Frame::Landscape: size = kAutoLandscape; break;
        case Frame::Portrait: size = kAutoPortrait; break;
        case Frame::Native:
            size = OutputSize{std::max<uint32_t>(pixel_width, 2), std::max<uint32_t>(pixel_height, 2)};
            break;
        }
    } else {
        // The tighter of the two limits sets one factor for both sides, which keeps the shape.
        // Native 3440 × 1440 under kFullHd: min(0.558, 0.75, 1) gives 1920 × 804.
        Limits limits = resolution == CaptureResolution::FullHd ? kFullHd : kUltraHd;
        // A display with a zero side yields 1 × 1 here, so the divisors below are not zero and the
        // result is 2 × 2.
        Rect r = source_rect(pixel_width, pixel_height);
        // Only ever scaled down.
        double k = std::min({limits.longest / std::max(r.w, r.h), limits.shortest / std::min(r.w, r.h), 1.0});
        size = OutputSize{at_least_two(std::round(r.w * k)), at_least_two(std::round(r.h * k))};
    }
    return OutputSize{even(size.width), even(size.height)};
}

Result<Frame> read_frame(const toml_io::TomlValue& v) {
    return toml_io::read_enum<Frame>(v, kFrameNames, Frame::Native, toml_io::VariantForm::NameOnly);
}

Result<CaptureResolution> read_capture_resolution(const toml_io::TomlValue& v) {
    return toml_io::read_enum<CaptureResolution>(v, kResolutionNames, CaptureResolution::Auto,
                                                 toml_io::VariantForm::NameOnly);
}

// No range check is made here, because source_rect limits the values when it uses them.
Result<Crop> read_crop(const toml_io::TomlValue& v) {
    toml_io::TomlRecord r = TRY(toml_io::TomlRecord::open(v, "Crop", {"center_x", "center_y", "scale"}));
    Crop defaults;
    Crop crop;
    crop.center_x = TRY(toml_io::read_f64(r.get("center_x"), defaults.center_x));
    crop.center_y = TRY(toml_io::read_f64(r.get("center_y"), defaults.center_y));
    crop.scale = TRY(toml_io::read_f64(r.get("scale"), defaults.scale));
    return crop;
}

void write_crop(toml_io::TomlWriter& w, const Crop& crop) {
    w.table("crop");
    w.float64("center_x", crop.center_x);
    w.float64("center_y", crop.center_y);
    w.float64("scale", crop.scale);
}

std::string debug_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string s = fmt::format("{}", v);
    auto e = s.find('e');
    // Only text without an exponent gains a ".0": 3 becomes "3.0".
    if (e == std::string::npos) {
        if (s.find('.') == std::string::npos) s += ".0";
        return s;
    }
    // "1e+16" → "1e16", "1e-07" → "1e-7".
    std::string mantissa = s.substr(0, e);
    std::string_view exp = std::string_view(s).substr(e + 1);
    bool negative = !exp.empty() && exp.front() == '-';
    // The sign is taken off so the leading zeros can be stripped; a minus is put back at the end
    // and a plus is dropped.
    if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) exp.remove_prefix(1);
    while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
    return fmt::format("{}e{}{}", mantissa, negative ? "-" : "", exp);
}

}  // namespace virodada::frame
