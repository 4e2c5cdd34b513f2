#pragma once
// V4L2 cameras: the video capture devices under /dev and a frame source
// over one of them (memory-mapped buffers; YUYV converted here, MJPEG
// decoded with libjpeg-turbo). No V4L2 header leaks from here.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/capture/capture.hpp"

namespace virodada::v4l2 {

struct Device {
    std::string stable_id;  // the /dev/v4l/by-id name, else the bus info
    std::string node;       // /dev/videoN
    std::string card;       // the driver's name for the device
    // "VendorID_<decimal> ProductID_<decimal>" for USB devices (from sysfs),
    // the form the camera list reads USB ids from; empty otherwise.
    std::string model_id;
    // Where its USB device is plugged in (`uvc::usb_location`).
    std::optional<uint32_t> usb_location;
};

// Capture-capable devices, in node order. `dev_dir` and `sys_dir` move the
// search for tests.
std::vector<Device> devices(const std::filesystem::path& dev_dir = "/dev",
                            const std::filesystem::path& sys_dir = "/sys/class/video4linux");

// Picture conversions, exposed for tests.
void yuyv_to_bgra(const uint8_t* src, uint32_t src_stride, uint32_t width, uint32_t height,
                  uint8_t* dst, uint32_t dst_stride);
Result<void> mjpeg_to_bgra(const uint8_t* src, size_t size, uint32_t width, uint32_t height,
                           uint8_t* dst, uint32_t dst_stride);

class Camera final : public capture::CameraSource {
public:
    static Result<std::unique_ptr<Camera>> open(std::string id, std::string node, capture::CameraFormat wanted,
                                                capture::ClockRef clock = media::host_clock());
    ~Camera() override;
    const std::string& id() const override;
    capture::CameraFormat format() const override;
    Result<void> start(capture::VideoHandler on_frame, capture::ErrorHandler on_error) override;
    void stop() override;

    struct Impl;

private:
    explicit Camera(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace virodada::v4l2
