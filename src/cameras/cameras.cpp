/*
 * Lists the attached V4L2 cameras, plus the test camera when enabled, and opens one by its id. The
 * id's prefix tells which backend owns it, and the rest is the stable id that is matched against a
 * fresh device scan. Nothing is cached between calls, so a listed camera may be gone by the time
 * it is opened, and that comes back as an error.
 */
#include "cameras/cameras.hpp"

#include <algorithm>

#include "aim/usb_model.hpp"
#include "platform/testcam/test_camera.hpp"
#include "platform/v4l2/v4l2.hpp"

namespace virodada::cameras {

std::vector<Camera> from_raw(const std::vector<RawCamera>& raw) {
    std::vector<Camera> out;
    for (const RawCamera& r : raw) {
        Camera c;
        c.id = r.unique_id;
        std::string bare = r.unique_id;
        // A nameless device is shown by its id without the prefix; the id field itself keeps the
        // prefix, which open and device_node need.
        if (bare.starts_with(kV4l2Prefix)) bare = bare.substr(kV4l2Prefix.size());
        c.name = r.name.empty() ? bare : r.name;
        c.usb = aim::usb_from_model_id(r.model_id);
        c.usb_location = r.usb_location;
        out.push_back(std::move(c));
    }
    // Cameras of equal name, such as two of the same model, keep the order in which they were
    // reported.
    std::stable_sort(out.begin(), out.end(), [](const Camera& a, const Camera& b) { return a.name < b.name; });
    return out;
}

std::vector<Camera> list() {
    std::vector<RawCamera> raw;
    for (const v4l2::Device& d : v4l2::devices()) {
        raw.push_back({std::string(kV4l2Prefix) + d.stable_id, d.card, d.model_id, d.usb_location});
    }
    if (testcam::enabled()) raw.push_back({std::string(testcam::kId), std::string(testcam::kName), {}});
    return from_raw(raw);
}

Result<std::unique_ptr<capture::CameraSource>> open(const std::string& id, capture::CameraFormat wanted,
                                                    capture::ClockRef clock) {
    // Comes before the prefix test, which would turn the test camera's id away as unknown.
    if (id == testcam::kId && testcam::enabled()) return testcam::open(wanted, clock);
    if (!id.starts_with(kV4l2Prefix)) return failf("unknown camera {}", id);
    // The id names the device and not its node, so the node is looked up anew at each opening.
    auto node = device_node(id);
    if (!node) return failf("camera {} is not connected", id);
    auto cam = TRY(v4l2::Camera::open(id, *node, wanted, clock));
    return std::unique_ptr<capture::CameraSource>(std::move(cam));
}

std::optional<std::string> device_node(const std::string& id) {
    if (!id.starts_with(kV4l2Prefix)) return std::nullopt;
    const std::string stable = id.substr(kV4l2Prefix.size());
    for (const v4l2::Device& d : v4l2::devices())
        if (d.stable_id == stable) return d.node;
    return std::nullopt;
}

Result<std::unique_ptr<v4l2::CaptureDevice>> open_device(const std::string& id) {
    if (id == testcam::kId && testcam::enabled()) return testcam::open_device();
    // Both an id without the prefix and an unplugged camera give no node here, so they share the
    // one error below.
    if (auto node = device_node(id)) return v4l2::open_device(*node);
    return failf("camera not found: {}", id);
}

}  // namespace virodada::cameras
