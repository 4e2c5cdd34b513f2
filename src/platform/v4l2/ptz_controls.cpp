/*
 * Reads and sets a camera's pan, tilt and zoom through V4L2 controls. Every driver call goes
 * through the `io` function passed in, so the logic runs without a real device. probe gathers
 * ranges and current values into a record, the setters write absolute positions, and
 * confirm_pantilt writes one and reads it back to see whether it held.
 */
#include "platform/v4l2/ptz_controls.hpp"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

namespace virodada::v4l2::ptz {

namespace {

// A control the driver lists but flags as disabled is treated like one it does not have.
std::optional<v4l2_queryctrl> query(int fd, uint32_t id, const uvc::Ioctl& io) {
    v4l2_queryctrl q{};
    q.id = id;
    if (io(fd, VIDIOC_QUERYCTRL, &q) < 0 || (q.flags & V4L2_CTRL_FLAG_DISABLED)) return std::nullopt;
    return q;
}

// Passes all `n` controls in one driver call and leaves errno for the caller to report.
int ext(int fd, unsigned long req, v4l2_ext_control* c, uint32_t n, const uvc::Ioctl& io) {
    v4l2_ext_controls cs{};
    cs.which = V4L2_CTRL_WHICH_CUR_VAL;
    cs.count = n;
    cs.controls = c;
    return io(fd, req, &cs);
}

std::optional<std::pair<int32_t, int32_t>> read_pantilt(int fd, const uvc::Ioctl& io) {
    v4l2_ext_control c[2]{};
    c[0].id = V4L2_CID_PAN_ABSOLUTE;
    c[1].id = V4L2_CID_TILT_ABSOLUTE;
    if (ext(fd, VIDIOC_G_EXT_CTRLS, c, 2, io) < 0) return std::nullopt;
    // Copied to locals because the kernel declares this struct packed, and its fields cannot be
    // bound to the references that std::pair takes.
    int32_t pan = c[0].value, tilt = c[1].value;
    return std::pair{pan, tilt};
}

}  // namespace

ProbeRecord probe(int fd, bool query_pantilt, const uvc::Ioctl& io) {
    ProbeRecord r;
    if (query_pantilt) {
        auto pan = query(fd, V4L2_CID_PAN_ABSOLUTE, io), tilt = query(fd, V4L2_CID_TILT_ABSOLUTE, io);
        // Both controls must exist, but one that can move is enough: pan -100 to 100 with tilt
        // fixed at 0 to 0 still counts.
        if (pan && tilt && (pan->maximum > pan->minimum || tilt->maximum > tilt->minimum)) {
            if (auto at = read_pantilt(fd, io)) {
                r.has_pantilt = 1;
                r.pan = at->first;
                r.tilt = at->second;
                r.pan_min = pan->minimum;
                r.pan_max = pan->maximum;
                r.tilt_min = tilt->minimum;
                r.tilt_max = tilt->maximum;
            } else {
                // Tells a camera that has the controls but would not give their values from one
                // without them.
                r.pantilt_unread = 1;
            }
        }
    }
    if (auto zoom = query(fd, V4L2_CID_ZOOM_ABSOLUTE, io); zoom && zoom->maximum > zoom->minimum) {
        v4l2_ext_control c{};
        c.id = V4L2_CID_ZOOM_ABSOLUTE;
        if (ext(fd, VIDIOC_G_EXT_CTRLS, &c, 1, io) == 0) {
            r.has_zoom = 1;
            int32_t current = c.value;
            // Zoom values are held to 0 to 65535 in the record, so a reported minimum of -10 is
            // stored as 0.
            r.zoom_current = std::clamp(current, 0, 65535);
            r.zoom_min = std::clamp(zoom->minimum, 0, 65535);
            r.zoom_max = std::clamp(zoom->maximum, 0, 65535);
            r.zoom_default = std::clamp(zoom->default_value, 0, 65535);
        }
    }
    return r;
}

// Both axes travel in one request, so neither is sent without the other.
Result<void> set_pantilt(int fd, int32_t pan, int32_t tilt, const uvc::Ioctl& io) {
    v4l2_ext_control c[2]{};
    c[0].id = V4L2_CID_PAN_ABSOLUTE;
    c[0].value = pan;
    c[1].id = V4L2_CID_TILT_ABSOLUTE;
    c[1].value = tilt;
    if (ext(fd, VIDIOC_S_EXT_CTRLS, c, 2, io) < 0) return std::unexpected(Error::from_errno(errno, "set pan and tilt"));
    return {};
}

// Looks once right away and once more after 200 ms, for a camera that reports the new position
// late. The match must be exact on both axes, and a failed read counts as a mismatch. An empty
// `sleep` means really waiting on this thread.
Result<void> confirm_pantilt(int fd, int32_t pan, int32_t tilt, const uvc::Ioctl& io,
                             const std::function<void(std::chrono::milliseconds)>& sleep) {
    TRY(set_pantilt(fd, pan, tilt, io));
    for (int look = 0; look < 2; ++look) {
        if (look == 1) {
            if (sleep)
                sleep(std::chrono::milliseconds(200));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (read_pantilt(fd, io) == std::pair{pan, tilt}) return {};
    }
    return fail("the camera did not keep the pan and tilt it was given");
}

Result<void> set_zoom(int fd, int32_t zoom, const uvc::Ioctl& io) {
    v4l2_ext_control c{};
    c.id = V4L2_CID_ZOOM_ABSOLUTE;
    // The same limits as in probe: 70000 is sent as 65535.
    c.value = std::clamp(zoom, 0, 65535);
    if (ext(fd, VIDIOC_S_EXT_CTRLS, &c, 1, io) < 0) return std::unexpected(Error::from_errno(errno, "set zoom"));
    return {};
}

}  // namespace virodada::v4l2::ptz
