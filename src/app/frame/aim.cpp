// The frame's camera aiming: the tracking webcam's own subject tracking, the
// pan and tilt follow of cameras that can be steered, and which of them
// frames the picture. A failure of either falls back to the feed's own
// digital framing and says so once in the status line.

#include "app/app.hpp"
#include "bubble/feed/state.hpp"

namespace virodada::app {

namespace {

constexpr std::string_view kAimNotice = "Couldn't aim the camera. Framing the picture instead.";

}  // namespace

void VirodadaApp::aim_camera(Instant now) {
    const auto camera = selected_camera();
    auto* feed = camera_feed ? &camera_feed->feed() : nullptr;
    const bool webcam = camera && camera->usb == aim::kTrackingWebcam;
    const bool auto_frame = config.camera_effects.auto_frame;
    // With the avatar on screen there is no picture of the speaker to aim at.
    const bool picture = !config.features.live_avatar || config.camera_only ||
                         config.presentation == bubble::avatar::PresentationMode::Camera;

    aim::Link link;
    if (feed && auto_frame && webcam && picture) link = aim::link_device(camera->usb, camera->usb_location);
    std::optional<aim::Stream> stream;
    if (camera && feed) stream = feed->tracking_stream(camera->id, now);
    const aim::AimState tracking = aim.control().sync(now, link, stream);

    const bool follow = stream && auto_frame && !webcam && picture;
    std::optional<bubble::frame::Point> centre;
    if (feed) centre = feed->subject_center(now);
    std::optional<aim::Device> device;
    if (camera && feed) device = aim::Device{camera->id, camera->usb};
    auto& control = ptz.control;
    control.step(now, std::move(device), follow, centre);

    if (feed) {
        auto mode = tracking.on               ? bubble::feed::Steering::WebcamTracking
                    : control.gate.following() ? bubble::feed::Steering::PanTiltFollow
                                               : bubble::feed::Steering::None;
        feed->cells()->steering_mode = uint8_t(mode);
    }

    const bool failed = tracking.failing || control.gate.failing();
    if (failed && status.empty()) status = kAimNotice;
    else if (!failed && status == kAimNotice) status.clear();
}

}  // namespace virodada::app
