#pragma once
// The standard absolute pan, tilt and zoom controls of a V4L2 camera, as
// the uvcvideo driver offers them. Pan and tilt are arc seconds; they are
// always set together in one request.

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/error.hpp"
#include "platform/v4l2/uvc.hpp"

namespace virodada::v4l2::ptz {

// Zeroed by the caller; fields as the camera reported them.
struct ProbeRecord {
    int32_t has_pantilt = 0, has_zoom = 0, pantilt_unread = 0;
    int32_t pan = 0, tilt = 0, pan_min = 0, pan_max = 0, tilt_min = 0, tilt_max = 0;
    int32_t zoom_current = 0, zoom_min = 0, zoom_max = 0, zoom_default = 0;
};

// Every failed question merely leaves a capability out.
ProbeRecord probe(int fd, bool query_pantilt, const uvc::Ioctl& io);
Result<void> set_pantilt(int fd, int32_t pan, int32_t tilt, const uvc::Ioctl& io);
// Sets, then reads back; a camera still moving gets one more look 200 ms later.
Result<void> confirm_pantilt(int fd, int32_t pan, int32_t tilt, const uvc::Ioctl& io,
                             const std::function<void(std::chrono::milliseconds)>& sleep = {});
Result<void> set_zoom(int fd, int32_t zoom, const uvc::Ioctl& io);

}  // namespace virodada::v4l2::ptz
