#pragma once
// USB Video Class requests through the uvcvideo driver, which keeps the
// device bound while we talk to it: the tracking switch of one webcam's
// extension unit, and where a video node's USB device sits (from sysfs).
// The ioctl itself is passed in, so tests stand a fake in for the driver.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace virodada::v4l2::uvc {

using Ioctl = std::function<int(int fd, unsigned long request, void* arg)>;
// The real ioctl, retried on EINTR.
Ioctl system_ioctl();

// The extension unit and control of the tracking switch.
inline constexpr uint8_t kTrackingUnit = 9;
inline constexpr uint8_t kTrackingSelector = 2;

// The SET_CUR payload: byte 0 is the switch, the value 3610 sits at bytes
// 38, 42 and 46 (16-bit little-endian), everything else is zero.
std::vector<uint8_t> tracking_payload(bool enable, size_t length);
// GET_LEN of the control (56 to 64 bytes), then SET_CUR with the payload.
Result<void> set_tracking(int fd, bool enable, const Ioctl& io);

struct UsbNode {
    std::string node;  // /dev/videoN
    uint16_t vendor = 0;
    uint16_t product = 0;
    // Bus number in the high byte, then one hexadecimal digit per hub port
    // from the root down: a stable name for the socket the camera is in.
    uint32_t location = 0;
};

// "3" and "1.4.2" give 0x03142000; none when either text is not a bus number
// or a port path of at most six ports of 1 to 15.
std::optional<uint32_t> usb_location(const std::string& busnum, const std::string& devpath);
// The video nodes whose USB device has these ids, with their locations.
std::vector<UsbNode> usb_nodes(uint16_t vendor, uint16_t product,
                               const std::filesystem::path& sys_dir = "/sys/class/video4linux",
                               const std::filesystem::path& dev_dir = "/dev");
// The single entry at `wanted`, or the only entry when `wanted` is 0.
std::optional<size_t> device_index(const std::vector<uint32_t>& locations, uint32_t wanted);

}  // namespace virodada::v4l2::uvc
