#pragma once
// The capture area of a take: which part of a display is recorded (frame
// preset and crop) and how large the encoded picture may be.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/toml/reader.hpp"
#include "base/toml/writer.hpp"

namespace virodada::frame {

enum class Frame : uint8_t { Native, Landscape, Portrait };
enum class CaptureResolution : uint8_t { Auto, FullHd, UltraHd };

// In the order the settings pages offer them.
inline constexpr std::array<Frame, 3> kFrames = {Frame::Native, Frame::Landscape, Frame::Portrait};
inline constexpr std::array<CaptureResolution, 3> kResolutions = {CaptureResolution::Auto, CaptureResolution::FullHd,
                                                                  CaptureResolution::UltraHd};

// Names in the settings file.
std::string_view name(Frame f);
std::string_view name(CaptureResolution r);
// Labels shown by the interface.
std::string_view label(Frame f);
std::string_view label(CaptureResolution r);

// Centre as fractions of the display from its top-left corner; scale as a
// fraction of the largest frame of the preset's shape. Stored unchanged:
// only source_rect clamps.
struct Crop {
    double center_x = 0.5;
    double center_y = 0.5;
    double scale = 1.0;

    bool operator==(const Crop&) const = default;
};

inline constexpr double kMinCropScale = 0.1;
inline constexpr double kMaxCropScale = 1.0;

// Origin at the display's top-left corner, y growing downwards; the unit is
// the caller's (points or pixels).
struct Rect {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;

    bool operator==(const Rect&) const = default;
};

struct OutputSize {
    uint32_t width = 0;
    uint32_t height = 0;

    bool operator==(const OutputSize&) const = default;
};

struct Framing {
    Frame frame = Frame::Native;
    CaptureResolution resolution = CaptureResolution::Auto;
    Crop crop;

    // The recorded rectangle on a display of width × height; (0, 0, 1, 1)
    // when the size is not positive and finite.
    Rect source_rect(double width, double height) const;
    // The encoded picture's size for a display of the given pixel size: two
    // even numbers of at least 2.
    OutputSize output_size(uint32_t pixel_width, uint32_t pixel_height) const;

    bool operator==(const Framing&) const = default;
};

// The settings keys `frame`, `capture_resolution` and `crop`.
Result<Frame> read_frame(const toml_io::TomlValue& v);
Result<CaptureResolution> read_capture_resolution(const toml_io::TomlValue& v);
Result<Crop> read_crop(const toml_io::TomlValue& v);
// Writes the `[crop]` table.
void write_crop(toml_io::TomlWriter& w, const Crop& crop);

// Shortest text that reads back, with at least one digit after the point.
std::string debug_float(double v);

}  // namespace virodada::frame

// Debug texts, as diagnostic lines show them.
template <>
struct fmt::formatter<virodada::frame::Frame> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(virodada::frame::Frame f, Ctx& ctx) const {
        constexpr std::string_view kNames[] = {"Native", "Landscape", "Portrait"};
        return fmt::formatter<std::string_view>::format(kNames[static_cast<size_t>(f)], ctx);
    }
};

template <>
struct fmt::formatter<virodada::frame::CaptureResolution> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(virodada::frame::CaptureResolution r, Ctx& ctx) const {
        constexpr std::string_view kNames[] = {"Auto", "FullHd", "UltraHd"};
        return fmt::formatter<std::string_view>::format(kNames[static_cast<size_t>(r)], ctx);
    }
};

template <>
struct fmt::formatter<virodada::frame::Crop> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <class Ctx>
    auto format(const virodada::frame::Crop& c, Ctx& ctx) const {
        using virodada::frame::debug_float;
        return fmt::format_to(ctx.out(), "Crop {{ center_x: {}, center_y: {}, scale: {} }}", debug_float(c.center_x),
                              debug_float(c.center_y), debug_float(c.scale));
    }
};

template <>
struct fmt::formatter<virodada::frame::Framing> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <class Ctx>
    auto format(const virodada::frame::Framing& f, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "Framing {{ frame: {}, resolution: {}, crop: {} }}", f.frame, f.resolution,
                              f.crop);
    }
};
