#pragma once
// Pan, tilt and zoom of a webcam that offers the standard absolute
// controls: what is known of the selected camera and which request comes
// next. The gate never blocks; the requests run on a worker of their own
// and their results come back through `finish`.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "bubble/frame/frame.hpp"

namespace virodada::aim {

using Instant = std::chrono::steady_clock::time_point;
using UsbIds = std::pair<uint16_t, uint16_t>;
namespace frame = bubble::frame;

inline constexpr UsbIds kTrackingWebcam{0x2E1A, 0x4C04};

struct PanTiltRange {
    int32_t pan_min = 0, pan_max = 0, tilt_min = 0, tilt_max = 0;
    bool operator==(const PanTiltRange&) const = default;
};
struct PanTilt {
    int32_t pan = 0, tilt = 0;
    bool operator==(const PanTilt&) const = default;
};
struct Zoom {
    int32_t min = 0, max = 0, def = 0, current = 0;
    bool operator==(const Zoom&) const = default;
};

struct Caps {
    std::optional<PanTiltRange> pantilt_range;
    std::optional<PanTilt> pantilt_position;
    std::optional<Zoom> zoom;
    bool incomplete = false;
    bool operator==(const Caps&) const = default;
};

struct Device {
    std::string camera;  // the capture device's unique id
    std::optional<UsbIds> usb;
    bool operator==(const Device&) const = default;
};

namespace job {
struct Probe {
    bool operator==(const Probe&) const = default;
};
struct ConfirmPanTilt {
    PanTilt at;
    bool operator==(const ConfirmPanTilt&) const = default;
};
struct SetPanTilt {
    PanTilt at;
    bool operator==(const SetPanTilt&) const = default;
};
struct SetZoom {
    int32_t zoom = 0;
    bool operator==(const SetZoom&) const = default;
};
}  // namespace job
using JobKind = std::variant<job::Probe, job::ConfirmPanTilt, job::SetPanTilt, job::SetZoom>;

struct Job {
    Device device;
    uint64_t epoch = 0;
    JobKind kind;
};

// A job's result: failed (none), done, or the capabilities a probe found.
struct JobResult {
    bool ok = false;
    std::optional<Caps> caps;
    static JobResult failed() { return {}; }
    static JobResult done(std::optional<Caps> c = std::nullopt) { return {true, std::move(c)}; }
};

// One step toward the subject: at most 108,000 arc seconds a second, none
// inside the dead zone of 0.08 around the centre. `offset` is the subject's
// offset from the centre in the camera's own view (`frame::aim_offset`).
std::optional<PanTilt> step_pantilt(PanTilt at, const PanTiltRange& range, frame::Point offset, double dt);

class Gate {
public:
    void retarget(std::optional<Device> device, bool follow);
    // The next job when one is due; the caller sends it and passes its result
    // to `finish`. `centre` is the subject centre in the camera's own view.
    std::optional<Job> next_job(Instant now, std::optional<frame::Point> centre);
    void finish(const JobResult& result, Instant now);

    // The camera panel's zoom wish; it ends a failing state.
    void set_wanted_zoom(std::optional<int32_t> zoom);

    bool following() const { return follow_ && confirmed_ && !failing_ && caps_ && caps_->pantilt_range; }
    bool failing() const { return failing_; }
    const std::optional<Caps>& caps() const { return caps_; }
    const std::optional<Device>& device() const { return device_; }
    bool pending() const { return pending_.has_value(); }
    const std::optional<int32_t>& wanted_zoom() const { return wanted_zoom_; }
    // The camera's zoom, when a probe read it or a zoom job set it.
    std::optional<int32_t> zoom_current() const { return zoom_known_ ? std::optional(zoom_current_) : std::nullopt; }
    uint64_t epoch() const { return epoch_; }

private:
    std::optional<Device> device_;
    std::optional<Job> pending_;
    std::optional<Caps> caps_;
    bool zoom_known_ = false;
    int32_t zoom_current_ = 0;
    std::optional<int32_t> wanted_zoom_;
    std::optional<Instant> last_set_at_;
    std::optional<Instant> reprobe_at_;
    std::optional<Instant> retry_at_;
    uint64_t epoch_ = 0;
    std::optional<PanTilt> pantilt_position_;
    uint32_t failures_ = 0;
    bool follow_ = false;
    bool confirmed_ = false;
    bool failing_ = false;
};

}  // namespace virodada::aim
