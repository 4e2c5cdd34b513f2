#pragma once
// What a webcam can deliver and which of its modes the capture session tries
// first. Plain logic: the capture session reads the device's formats and
// hands them in.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace virodada::bubble::modes {

enum class ModeFormat : uint8_t { Mjpg = 0, Yuyv = 1, Bgra = 2, Other = 3 };

// "MJPG", "YUYV", "BGRA" or "other".
const char* label(ModeFormat f);

struct CameraMode {
    uint32_t width = 0;
    uint32_t height = 0;
    float fps = 0;  // not a positive finite number: unknown
    ModeFormat format = ModeFormat::Other;
    bool operator==(const CameraMode&) const = default;
};

inline constexpr double kWantedFps = 30.0;

// A frame duration as value / timescale seconds.
struct Duration {
    int64_t value = 0;
    int32_t timescale = 0;
    bool valid = true;
    bool positive_infinity = false;
    bool negative_infinity = false;
    bool indefinite = false;
    bool operator==(const Duration&) const = default;
};

// One supported frame-rate range of a format.
struct RateRange {
    double min_rate = 0;
    double max_rate = 0;
    Duration min_duration{};
    Duration max_duration{};
};

// The four characters of a code (most significant byte first) when all are
// printable, else "0x" and eight hexadecimal digits.
std::string fourcc_label(uint32_t code);
ModeFormat subtype_format(uint32_t subtype);
nlohmann::json fps_fact(float fps);

std::optional<CameraMode> candidate_mode(int64_t width, int64_t height, uint32_t subtype,
                                         const std::vector<RateRange>& ranges);
// The modes in the order the capture session tries them.
std::vector<CameraMode> rank_modes(const std::vector<CameraMode>& modes, uint32_t target_side);
// The duration to set as both the minimum and the maximum frame duration.
std::optional<Duration> frame_duration(const std::vector<RateRange>& ranges, double wanted_fps);
std::optional<CameraMode> readback_mode(int64_t width, int64_t height, uint32_t subtype, const Duration& active_min,
                                        const Duration& active_max);
// The camera row's note in the settings: the error, or the running mode.
std::optional<std::string> camera_row_note(const std::optional<CameraMode>& mode,
                                           const std::optional<std::string>& error, uint32_t target_side);

}  // namespace virodada::bubble::modes
