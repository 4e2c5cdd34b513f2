/*
 * Lists the capture cameras of this computer and runs one of them as a source of BGRA pictures.
 * The listing joins the driver's own answer, the by-id links and sysfs, and falls back on sysfs
 * for a node that may not be opened. Camera::open settles the pixel format on a capture device,
 * start passes that device's BGRA pictures on with a time from the given clock, and stop, which
 * the destructor also calls, ends the stream. The two picture converters stand apart from this:
 * they keep no state and write into memory the caller has sized.
 */
#include "platform/v4l2/v4l2.hpp"

#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/v4l2/device.hpp"
#include "platform/v4l2/ioctl.hpp"
#include "platform/v4l2/uvc.hpp"
#include "base/sys/sys.hpp"

namespace virodada::v4l2 {

namespace fs = std::filesystem;

namespace {

std::string read_line(const fs::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return s;
}

// The USB device's ids as model text, and the socket it sits in.
struct UsbFacts {
    // Empty when no USB ancestor was found or its ids are not hexadecimal numbers.
    std::string model_id;
    // Can be missing even when model_id is set, if the bus or port text does not parse.
    std::optional<uint32_t> location;
};

UsbFacts usb_facts(const fs::path& sys_node) {
    // The USB device is an ancestor of the video node's device folder.
    std::error_code ec;
    // The link is resolved so that the climb below follows the real device tree. If that fails, ec
    // keeps the loop from running.
    fs::path dev = fs::canonical(sys_node / "device", ec);
    for (int i = 0; !ec && i < 4 && !dev.empty(); ++i, dev = dev.parent_path()) {
        std::string vid = read_line(dev / "idVendor"), pid = read_line(dev / "idProduct");
        if (!vid.empty() && !pid.empty()) {
            try {
                // sysfs holds the ids in hexadecimal and the text wants decimal: "1a2b" becomes
                // VendorID_6699.
                return {fmt::format("VendorID_{} ProductID_{}", std::stoul(vid, nullptr, 16),
                                    std::stoul(pid, nullptr, 16)),
                        uvc::usb_location(read_line(dev / "busnum"), read_line(dev / "devpath"))};
            } catch (...) {
                // std::stoul throws on text that is no number. The device then just has no USB
                // facts, and the listing goes on.
                return {};
            }
        }
    }
    return {};
}

}  // namespace

std::vector<Device> devices(const fs::path& dev_dir, const fs::path& sys_dir) {
    std::vector<Device> out;
    std::error_code ec;
    std::vector<fs::path> nodes;
    // With ec passed in, a folder that cannot be opened gives an empty loop, not an exception; the
    // by-id folder below relies on the same.
    for (auto& e : fs::directory_iterator(dev_dir, ec)) {
        std::string name = e.path().filename().string();
        if (name.starts_with("video")) nodes.push_back(e.path());
    }
    // Sorted by number, since as text video10 would come before video2.
    std::sort(nodes.begin(), nodes.end(), [](const fs::path& a, const fs::path& b) {
        auto num = [](const fs::path& p) {
            try {
                return std::stoi(p.filename().string().substr(5));
            } catch (...) {
                // A name with no number after "video" sorts behind the numbered ones.
                return 1 << 30;
            }
        };
        return num(a) < num(b);
    });
    // /dev/v4l/by-id names survive replugging and reboots.
    std::vector<std::pair<fs::path, std::string>> by_id;
    for (auto& e : fs::directory_iterator(dev_dir / "v4l" / "by-id", ec)) {
        std::error_code ec2;
        // Resolved to the real node so it can be compared with the resolved node path below; a
        // dangling link is dropped.
        fs::path target = fs::canonical(e.path(), ec2);
        if (!ec2) by_id.emplace_back(target, e.path().filename().string());
    }
    for (const fs::path& node : nodes) {
        Device d;
        d.node = node.string();
        std::string bus_info;
        auto fd = sys::open(node, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd) {
            v4l2_capability cap{};
            if (xioctl(fd->get(), VIDIOC_QUERYCAP, &cap) < 0) continue;
            // `capabilities` describes the whole physical device, `device_caps` this one node.
            // Without the choice, a camera's metadata node would pass the capture test on the
            // strength of its sibling.
            uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
            if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) continue;
            d.card = reinterpret_cast<const char*>(cap.card);
            bus_info = reinterpret_cast<const char*>(cap.bus_info);
        } else if (fd.error().os_code() == EACCES || fd.error().os_code() == EPERM) {
            // A camera this user may not open is still listed, so that
            // choosing it says "Permission denied" rather than nothing.
            // Without the driver's answer, sysfs tells the name, and a
            // node index other than 0 is a camera's metadata node.
            const fs::path sys_node = sys_dir / node.filename();
            const std::string index = read_line(sys_node / "index");
            if (!index.empty() && index != "0") continue;
            d.card = read_line(sys_node / "name");
        } else {
            // Any other failure, such as a node that vanished since the folder was read, leaves
            // the node out.
            continue;
        }
        std::error_code ec2;
        fs::path real = fs::canonical(node, ec2);
        for (auto& [target, name] : by_id) {
            if (!ec2 && target == real) d.stable_id = name;
        }
        // bus_info is still empty for a node that could not be opened, so the node's name is the
        // last resort and stable_id does not stay empty.
        if (d.stable_id.empty()) d.stable_id = bus_info;
        if (d.stable_id.empty()) d.stable_id = node.filename().string();
        // Looked up by node name in sysfs, so this also works for a node that could not be opened.
        auto usb = usb_facts(sys_dir / node.filename());
        d.model_id = std::move(usb.model_id);
        d.usb_location = usb.location;
        out.push_back(std::move(d));
    }
    return out;
}

namespace {

inline uint8_t clamp8(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

void yuyv_to_bgra(const uint8_t* src, uint32_t src_stride, uint32_t width, uint32_t height, uint8_t* dst,
                  uint32_t dst_stride) {
    // BT.601 limited range, the usual webcam encoding, in 16.16 fixed point.
    for (uint32_t y = 0; y < height; ++y) {
        // Widened to size_t before multiplying, so the offset of a late row does not wrap at 32
        // bits.
        const uint8_t* s = src + size_t(y) * src_stride;
        uint8_t* d = dst + size_t(y) * dst_stride;
        // Four source bytes, Y U Y V, carry two pixels that share one U and one V.
        for (uint32_t x = 0; x < width; x += 2, s += 4) {
            int u = s[1] - 128, v = s[3] - 128;
            // The factors are scaled by 65536: 104597 stands for about 1.596 and 132201 for about
            // 2.017.
            int ruv = 104597 * v, guv = -25675 * u - 53279 * v, buv = 132201 * u;
            // With an odd width the last group yields one pixel: at width 5 and x = 4, k = 1 fails
            // and nothing is written past the row. The source row must still hold that whole
            // group.
            for (int k = 0; k < 2 && x + k < width; ++k) {
                // Limited range runs from 16 to 235. With neutral colour, 16 gives 0 and 235 gives
                // 219 * 76309 = 16711671, which rounds to 255.
                int c = (s[k * 2] - 16) * 76309;
                uint8_t* p = d + size_t(x + k) * 4;
                // 32768 is one half in 16.16, so the shift rounds to nearest. Values outside the
                // range, such as the -19 from a luma of 0, are clamped.
                p[0] = clamp8((c + buv + 32768) >> 16);
                p[1] = clamp8((c + guv + 32768) >> 16);
                p[2] = clamp8((c + ruv + 32768) >> 16);
                p[3] = 255;
            }
        }
    }
}

Result<void> mjpeg_to_bgra(const uint8_t* src, size_t size, uint32_t width, uint32_t height, uint8_t* dst,
                           uint32_t dst_stride) {
    tjhandle h = tjInitDecompress();
    if (!h) return fail("cannot start the JPEG decoder");
    int w = 0, hh = 0, sub = 0, cs = 0;
    Result<void> r;
    // The header is read first because the decoder, given another size, would scale the picture to
    // fit. A camera that sends the wrong size is reported instead.
    if (tjDecompressHeader3(h, src, (unsigned long)size, &w, &hh, &sub, &cs) < 0) {
        r = failf("camera sent a broken JPEG picture: {}", tjGetErrorStr2(h));
    } else if (uint32_t(w) != width || uint32_t(hh) != height) {
        r = failf("camera sent a {}x{} picture instead of {}x{}", w, hh, width, height);
    } else if (tjDecompress2(h, src, (unsigned long)size, dst, int(width), int(dst_stride), int(height), TJPF_BGRA,
                             TJFLAG_FASTDCT) < 0) {
        r = failf("camera sent a broken JPEG picture: {}", tjGetErrorStr2(h));
    }
    // Every outcome after the handle exists comes through here, and the error texts above are
    // taken from the handle before it goes.
    tjDestroy(h);
    return r;
}

// The camera of a camera-only take runs on the same capture device as the
// bubble: one place maps the buffers, polls and converts pictures.
struct Camera::Impl {
    std::string id;
    std::string node;
    capture::ClockRef clock;
    std::unique_ptr<CaptureDevice> device;
    // What the device settled on, which may differ from what was asked for.
    capture::CameraFormat fmt;
};

Camera::Camera(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The handler that start gives the device refers to *impl_, so the stream has to end before impl_
// is destroyed.
Camera::~Camera() { stop(); }
const std::string& Camera::id() const { return impl_->id; }
capture::CameraFormat Camera::format() const { return impl_->fmt; }

Result<std::unique_ptr<Camera>> Camera::open(std::string id, std::string node, capture::CameraFormat wanted,
                                             capture::ClockRef clock) {
    auto im = std::make_unique<Impl>();
    im->id = std::move(id);
    im->node = std::move(node);
    im->clock = std::move(clock);
    auto device = open_device(im->node);
    if (!device) {
        // The case is told by its message text, so kPermissionDenied must stay the very text that
        // open_device reports.
        if (device.error().message() == kPermissionDenied) {
            return failf("Permission denied: cannot open camera {} (is this user in the \"video\" group?)",
                         im->node);
        }
        return std::unexpected(std::move(device).error());
    }
    im->device = std::move(*device);
    // Ask for MJPEG first (full rate at large sizes over USB), then YUYV. A
    // refused frame rate is no reason to give up the size.
    std::optional<ActiveFormat> active;
    for (uint32_t code : {kMjpeg, kYuyv}) {
        (void)im->device->set_format(wanted.width, wanted.height, code, {1, wanted.fps});
        // The device's own state decides, not the result of set_format, because a V4L2 driver may
        // answer a request with another format.
        active = im->device->active();
        if (active && active->code == code) break;
        // Without this, a format with the wrong code would still count as found after the last
        // try.
        active.reset();
    }
    if (!active) return failf("camera {} offers neither MJPEG nor YUYV pictures", im->node);
    im->fmt = {active->width, active->height, wanted.fps};
    // The interval is seconds per picture, so 1/30 becomes 30 / 1 = 30. If either part is 0, the
    // wanted rate stays.
    if (active->interval.num && active->interval.den) im->fmt.fps = active->interval.den / active->interval.num;
    return std::unique_ptr<Camera>(new Camera(std::move(im)));
}

Result<void> Camera::start(capture::VideoHandler on_frame, capture::ErrorHandler on_error) {
    Impl& im = *impl_;
    // The handler holds Impl by reference, not by ownership: the Camera must outlive the stream.
    return im.device->start(
        [&im, on_frame = std::move(on_frame)](const DeviceFrame& d) {
            // Pictures in any other pixel format are dropped without calling on_error.
            if (d.code != kBgra) return;
            capture::VideoFrame f;
            f.width = d.width;
            f.height = d.height;
            f.stride = d.stride;
            f.data = d.data;
            f.storage = d.storage;
            // The time is when the picture reaches this handler, on the given clock, not a stamp
            // from the camera.
            f.pts_ns = im.clock->now_ns();
            on_frame(f);
        },
        std::move(on_error));
}

void Camera::stop() {
    if (impl_ && impl_->device) impl_->device->stop();
}

}  // namespace virodada::v4l2
