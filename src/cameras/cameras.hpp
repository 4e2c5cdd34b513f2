#pragma once
// The cameras the user can choose, sorted by name, and the frame source of
// one of them by its id.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "platform/capture/capture.hpp"
#include "platform/v4l2/device.hpp"

namespace virodada::cameras {

inline constexpr std::string_view kV4l2Prefix = "v4l2:";

struct Camera {
    std::string id;  // "v4l2:" + the device's stable id, or the test camera's id
    std::string name;
    std::optional<std::pair<uint16_t, uint16_t>> usb;  // vendor, product
    std::optional<uint32_t> usb_location;              // where it is plugged in, from sysfs
};

// One device as the platform reports it.
struct RawCamera {
    std::string unique_id;  // with its prefix already ("v4l2:…")
    std::string name;
    std::string model_id;
    std::optional<uint32_t> usb_location;
};

// Builds the records and sorts them by name byte by byte (stable).
std::vector<Camera> from_raw(const std::vector<RawCamera>& raw);

// The V4L2 devices, and the test camera when it is switched on.
std::vector<Camera> list();

// The frame source of camera `id`, stamping frames on `clock`.
Result<std::unique_ptr<capture::CameraSource>> open(const std::string& id, capture::CameraFormat wanted,
                                                    capture::ClockRef clock = media::host_clock());

// The video node of V4L2 camera `id`, when it is attached.
std::optional<std::string> device_node(const std::string& id);

// Camera `id` as a capture device for the camera bubble.
Result<std::unique_ptr<v4l2::CaptureDevice>> open_device(const std::string& id);

}  // namespace virodada::cameras
