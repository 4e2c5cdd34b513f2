/*
 * Decides which request a camera gets next and keeps the belief about its state that those
 * decisions rest on; no device is touched here. Control goes round in a loop: retarget names the
 * camera, next_job hands out one job and marks it pending, and finish folds the result back in.
 * While a job is pending no other is handed out, so each one must be answered through finish. An
 * epoch, raised when the camera or the follow wish changes, lets finish recognise a result that no
 * longer applies.
 */
#include "aim/ptz.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace virodada::aim {

namespace {

constexpr double kArcSecondsPerSecond = 108000;  // 30 degrees a second
constexpr float kDeadZone = 0.08f;
constexpr auto kStepSpacing = std::chrono::milliseconds(200);
constexpr auto kReprobe = std::chrono::seconds(5);

// The sum is formed in 64 bits so that it cannot wrap, then held to the int32 range and to the
// axis limits. lo must not exceed hi, as std::clamp requires.
int32_t add_clamped(int32_t v, int64_t step, int32_t lo, int32_t hi) {
    int64_t s = std::clamp<int64_t>(int64_t(v) + step, std::numeric_limits<int32_t>::min(),
                                    std::numeric_limits<int32_t>::max());
    return int32_t(std::clamp<int64_t>(s, lo, hi));
}

// The step grows with the offset and reaches the full g at half a frame: with g = 21600, an offset
// of 0.25 gives 10800 and 0.5 or more gives 21600.
int64_t axis_step(float offset, double sign, int64_t g) {
    if (std::fabs(offset) < kDeadZone) return 0;
    return std::clamp<int64_t>(std::llround(sign * 2.0 * double(offset) * double(g)), -g, g);
}

bool same_device(const std::optional<Device>& a, const std::optional<Device>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->camera == b->camera && a->usb == b->usb);
}

}  // namespace

std::optional<PanTilt> step_pantilt(PanTilt at, const PanTiltRange& range, frame::Point offset, double dt) {
    if (!std::isfinite(dt)) dt = 0;
    // A long pause must not turn into one big swing: half a second, or 54000 arc seconds, is the
    // most a single step may cover.
    dt = std::clamp(dt, 0.0, 0.5);
    const int64_t g = std::llround(dt * kArcSecondsPerSecond);
    if (g <= 0) return std::nullopt;
    // UVC pans toward positive values to the camera's right and tilts toward
    // positive values upward; the offset's y grows downward.
    int64_t pan = axis_step(offset.x, 1.0, g), tilt = axis_step(offset.y, -1.0, g);
    if (pan == 0 && tilt == 0) return std::nullopt;
    return PanTilt{add_clamped(at.pan, pan, range.pan_min, range.pan_max),
                   add_clamped(at.tilt, tilt, range.tilt_min, range.tilt_max)};
}

void Gate::retarget(std::optional<Device> device, bool follow) {
    // pending_ is left alone, because its request may still be running; the raised epoch makes
    // finish discard that result. The zoom wish belongs to the old camera and goes with it.
    if (!same_device(device_, device)) {
        device_ = std::move(device);
        zoom_known_ = confirmed_ = failing_ = false;
        wanted_zoom_.reset();
        caps_.reset();
        last_set_at_.reset();
        reprobe_at_.reset();
        retry_at_.reset();
        pantilt_position_.reset();
        failures_ = 0;
        follow_ = follow;
        ++epoch_;
        return;
    }
    // Same camera, so the zoom wish and the known zoom stay. Clearing caps_ forces a fresh probe,
    // and the position must be confirmed again before the camera moves.
    if (follow_ != follow) {
        follow_ = follow;
        ++epoch_;
        failures_ = 0;
        retry_at_.reset();
        caps_.reset();
        last_set_at_.reset();
        confirmed_ = failing_ = false;
    }
}

void Gate::set_wanted_zoom(std::optional<int32_t> zoom) {
    wanted_zoom_ = zoom;
    failing_ = false;
    failures_ = 0;
    retry_at_.reset();
}

std::optional<Job> Gate::next_job(Instant now, std::optional<frame::Point> centre) {
    if (!device_ || pending_ || (retry_at_ && now < *retry_at_)) return std::nullopt;
    auto make = [&](JobKind kind) {
        // The job carries the epoch of its issue, which finish compares with the current one.
        pending_ = Job{*device_, epoch_, kind};
        return pending_;
    };
    if (!caps_) return make(job::Probe{});
    const Caps& c = *caps_;
    // A wish beyond the range is met by its nearest end; comparing with the
    // wish itself would send that end again every frame.
    if (c.zoom && wanted_zoom_ && c.zoom->min <= c.zoom->max) {
        const int32_t want = std::clamp(*wanted_zoom_, c.zoom->min, c.zoom->max);
        if (!(zoom_known_ && zoom_current_ == want)) return make(job::SetZoom{want});
    }
    // Each path in this block returns, so zoom goes before following, and the periodic probe below
    // is not reached while a steerable camera is followed.
    if (c.pantilt_range && follow_) {
        if (!centre || !std::isfinite(centre->x) || !std::isfinite(centre->y)) return std::nullopt;
        if (last_set_at_ && now - *last_set_at_ < kStepSpacing) return std::nullopt;
        if (!pantilt_position_) return std::nullopt;
        // The position last read is sent back unchanged first; only when that succeeds do real
        // movements begin.
        if (!confirmed_) return make(job::ConfirmPanTilt{*pantilt_position_});
        // The first step has no predecessor to measure from and counts as one spacing: 0.2 s gives
        // at most 21600 arc seconds.
        double dt = last_set_at_ ? std::chrono::duration<double>(now - *last_set_at_).count() : 0.2;
        auto step = step_pantilt(*pantilt_position_, *c.pantilt_range, frame::aim_offset(*centre), dt);
        // At the end of the range the clamped step equals the position, and no request is sent.
        if (step && *step != *pantilt_position_) return make(job::SetPanTilt{*step});
        return std::nullopt;
    }
    if (reprobe_at_ && now >= *reprobe_at_) {
        if (!c.zoom) return make(job::Probe{});
        // The tracking webcam is left out because its probes do not ask for pan and tilt, so
        // repeating them would not find a range.
        if (!c.pantilt_range && follow_ && device_->usb != kTrackingWebcam) return make(job::Probe{});
    }
    return std::nullopt;
}

void Gate::finish(const JobResult& result, Instant now) {
    if (!pending_) return;
    Job job = std::move(*pending_);
    pending_.reset();
    // pending_ is already cleared here, so a stale result still frees the gate for the next job.
    if (job.epoch != epoch_) return;
    bool pantilt = std::holds_alternative<job::ConfirmPanTilt>(job.kind) || std::holds_alternative<job::SetPanTilt>(job.kind);
    if (!result.ok || (result.caps && result.caps->incomplete)) {
        failing_ = true;
        // The wait doubles from 400 ms: 400, 800, 1600, 3200, then 6400 cut to 5000. Capping the
        // exponent at 4 keeps the shift in range.
        auto backoff = std::min(std::chrono::milliseconds(400) * (1 << std::min<uint32_t>(failures_, 4)),
                                std::chrono::milliseconds(5000));
        failures_ = failures_ == UINT32_MAX ? failures_ : failures_ + 1;
        retry_at_ = now + backoff;
        // After a failed movement the real position is uncertain, so the camera is probed and
        // confirmed anew. A failed zoom keeps the capabilities.
        if (pantilt) {
            caps_.reset();
            confirmed_ = false;
        }
        return;
    }
    failing_ = false;
    failures_ = 0;
    retry_at_.reset();
    if (auto* s = std::get_if<job::SetPanTilt>(&job.kind)) {
        // The position sent is taken as reached; it is not read back, and the next step builds on
        // it.
        pantilt_position_ = s->at;
        last_set_at_ = now;
    } else if (auto* z = std::get_if<job::SetZoom>(&job.kind)) {
        zoom_known_ = true;
        zoom_current_ = z->zoom;
    } else if (std::holds_alternative<job::ConfirmPanTilt>(job.kind)) {
        confirmed_ = true;
    } else if (result.caps) {
        caps_ = result.caps;
        pantilt_position_ = result.caps->pantilt_position;
        zoom_known_ = result.caps->zoom.has_value();
        zoom_current_ = result.caps->zoom ? result.caps->zoom->current : 0;
        reprobe_at_ = now + kReprobe;
    }
}

}  // namespace virodada::aim
