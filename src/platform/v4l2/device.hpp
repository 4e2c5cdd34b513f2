#pragma once
// A capture device as the camera bubble drives it: the formats it offers, a
// format to set and read back, and a stream of pictures. A V4L2 node and
// the test camera both stand behind it, so the capture session runs the
// same way with or without a webcam. Codes are V4L2's four-character codes
// (first character in the low byte).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace virodada::v4l2 {

constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}
inline constexpr uint32_t kMjpeg = fourcc('M', 'J', 'P', 'G');
inline constexpr uint32_t kYuyv = fourcc('Y', 'U', 'Y', 'V');
// Pictures handed out already converted: bytes B, G, R, A per pixel.
inline constexpr uint32_t kBgra = fourcc('B', 'G', 'R', 'A');

// Seconds per frame as a fraction, V4L2's time per frame.
struct Interval {
    uint32_t num = 0;
    uint32_t den = 0;
    bool operator==(const Interval&) const = default;
};

// One size of one pixel format with the frame times it allows: discrete
// times have `shortest` equal to `longest`.
struct FormatEntry {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t code = 0;
    struct Times {
        Interval shortest;
        Interval longest;
    };
    std::vector<Times> times;
};

struct ActiveFormat {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t code = 0;
    Interval interval;  // {0, 0} when the device does not say
};

// One delivered picture. `code` is kBgra for pictures the device converted;
// any other code is a format nobody here can read.
struct DeviceFrame {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    uint32_t code = 0;
    const uint8_t* data = nullptr;
    size_t size = 0;
    // Owns `data` for a converted picture: a receiver that keeps it keeps
    // the picture (the device then converts the next one elsewhere).
    std::shared_ptr<const void> storage;
};

class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;
    virtual std::vector<FormatEntry> formats() = 0;
    // Asks for the format and frame time; the device may keep another, which
    // `active` tells.
    virtual Result<void> set_format(uint32_t width, uint32_t height, uint32_t code, Interval interval) = 0;
    virtual std::optional<ActiveFormat> active() = 0;
    // Pictures and a stream error (the device gone) arrive on the device's own
    // thread; `stop` returns once no handler runs.
    virtual Result<void> start(std::function<void(const DeviceFrame&)> on_frame,
                               std::function<void(const Error&)> on_error) = 0;
    virtual void stop() = 0;
};

inline constexpr std::string_view kPermissionDenied = "camera permission denied";

// The V4L2 node `node` as a capture device. A node the user may not open
// gives kPermissionDenied.
Result<std::unique_ptr<CaptureDevice>> open_device(const std::string& node);

}  // namespace virodada::v4l2
