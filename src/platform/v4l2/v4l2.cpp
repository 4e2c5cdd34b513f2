#include "platform/v4l2/v4l2.hpp"

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/thread.hpp"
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
    std::string model_id;
    std::optional<uint32_t> location;
};

UsbFacts usb_facts(const fs::path& sys_node) {
    // The USB device is an ancestor of the video node's device folder.
    std::error_code ec;
    fs::path dev = fs::canonical(sys_node / "device", ec);
    for (int i = 0; !ec && i < 4 && !dev.empty(); ++i, dev = dev.parent_path()) {
        std::string vid = read_line(dev / "idVendor"), pid = read_line(dev / "idProduct");
        if (!vid.empty() && !pid.empty()) {
            try {
                return {fmt::format("VendorID_{} ProductID_{}", std::stoul(vid, nullptr, 16),
                                    std::stoul(pid, nullptr, 16)),
                        uvc::usb_location(read_line(dev / "busnum"), read_line(dev / "devpath"))};
            } catch (...) {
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
    for (auto& e : fs::directory_iterator(dev_dir, ec)) {
        std::string name = e.path().filename().string();
        if (name.starts_with("video")) nodes.push_back(e.path());
    }
    std::sort(nodes.begin(), nodes.end(), [](const fs::path& a, const fs::path& b) {
        auto num = [](const fs::path& p) {
            try {
                return std::stoi(p.filename().string().substr(5));
            } catch (...) {
                return 1 << 30;
            }
        };
        return num(a) < num(b);
    });
    // /dev/v4l/by-id names survive replugging and reboots.
    std::vector<std::pair<fs::path, std::string>> by_id;
    for (auto& e : fs::directory_iterator(dev_dir / "v4l" / "by-id", ec)) {
        std::error_code ec2;
        fs::path target = fs::canonical(e.path(), ec2);
        if (!ec2) by_id.emplace_back(target, e.path().filename().string());
    }
    for (const fs::path& node : nodes) {
        auto fd = sys::open(node, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (!fd) continue;
        v4l2_capability cap{};
        if (xioctl(fd->get(), VIDIOC_QUERYCAP, &cap) < 0) continue;
        uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) continue;
        Device d;
        d.node = node.string();
        d.card = reinterpret_cast<const char*>(cap.card);
        std::error_code ec2;
        fs::path real = fs::canonical(node, ec2);
        for (auto& [target, name] : by_id) {
            if (!ec2 && target == real) d.stable_id = name;
        }
        if (d.stable_id.empty()) d.stable_id = reinterpret_cast<const char*>(cap.bus_info);
        if (d.stable_id.empty()) d.stable_id = node.filename().string();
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
        const uint8_t* s = src + size_t(y) * src_stride;
        uint8_t* d = dst + size_t(y) * dst_stride;
        for (uint32_t x = 0; x < width; x += 2, s += 4) {
            int u = s[1] - 128, v = s[3] - 128;
            int ruv = 104597 * v, guv = -25675 * u - 53279 * v, buv = 132201 * u;
            for (int k = 0; k < 2 && x + k < width; ++k) {
                int c = (s[k * 2] - 16) * 76309;
                uint8_t* p = d + size_t(x + k) * 4;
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
    if (tjDecompressHeader3(h, src, (unsigned long)size, &w, &hh, &sub, &cs) < 0) {
        r = failf("camera sent a broken JPEG picture: {}", tjGetErrorStr2(h));
    } else if (uint32_t(w) != width || uint32_t(hh) != height) {
        r = failf("camera sent a {}x{} picture instead of {}x{}", w, hh, width, height);
    } else if (tjDecompress2(h, src, (unsigned long)size, dst, int(width), int(dst_stride), int(height), TJPF_BGRA,
                             TJFLAG_FASTDCT) < 0) {
        r = failf("camera sent a broken JPEG picture: {}", tjGetErrorStr2(h));
    }
    tjDestroy(h);
    return r;
}

struct Camera::Impl {
    std::string id;
    std::string node;
    capture::ClockRef clock;
    sys::Fd fd;
    capture::CameraFormat fmt;
    uint32_t pixfmt = 0;
    uint32_t bytesperline = 0;
    struct Map {
        void* addr = nullptr;
        size_t len = 0;
    };
    std::vector<Map> maps;
    std::thread thread;
    std::atomic<bool> running{false};

    ~Impl() {
        for (auto& m : maps) munmap(m.addr, m.len);
    }

    void loop(capture::VideoHandler on_frame, capture::ErrorHandler on_error) {
        while (running.load()) {
            pollfd p{fd.get(), POLLIN, 0};
            int n = ::poll(&p, 1, 100);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) continue;
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            if (xioctl(fd.get(), VIDIOC_DQBUF, &b) < 0) {
                if (errno == EAGAIN) continue;
                on_error(Error::from_errno(errno, fmt::format("camera {} stopped", node)));
                return;
            }
            int64_t pts = clock->now_ns();
            auto storage = std::make_shared<std::vector<uint8_t>>(size_t(fmt.width) * fmt.height * 4);
            const auto* src = static_cast<const uint8_t*>(maps[b.index].addr);
            Result<void> ok;
            if (pixfmt == V4L2_PIX_FMT_YUYV) {
                yuyv_to_bgra(src, bytesperline, fmt.width, fmt.height, storage->data(), fmt.width * 4);
            } else {
                ok = mjpeg_to_bgra(src, b.bytesused, fmt.width, fmt.height, storage->data(), fmt.width * 4);
            }
            xioctl(fd.get(), VIDIOC_QBUF, &b);
            if (!ok) continue;  // one broken picture is skipped, the next may be whole
            capture::VideoFrame f;
            f.width = fmt.width;
            f.height = fmt.height;
            f.stride = fmt.width * 4;
            f.data = storage->data();
            f.storage = storage;
            f.pts_ns = pts;
            on_frame(f);
        }
    }
};

Camera::Camera(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Camera::~Camera() { stop(); }
const std::string& Camera::id() const { return impl_->id; }
capture::CameraFormat Camera::format() const { return impl_->fmt; }

Result<std::unique_ptr<Camera>> Camera::open(std::string id, std::string node, capture::CameraFormat wanted,
                                             capture::ClockRef clock) {
    auto im = std::make_unique<Impl>();
    im->id = std::move(id);
    im->node = std::move(node);
    im->clock = std::move(clock);
    auto fd = sys::open(im->node, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (!fd) {
        Error e = std::move(fd).error();
        if (e.os_code() == EACCES || e.os_code() == EPERM) {
            return failf("Permission denied: cannot open camera {} (is this user in the \"video\" group?)",
                         im->node);
        }
        return std::unexpected(std::move(e).add_context(fmt::format("open camera {}", im->node)));
    }
    im->fd = std::move(*fd);
    // Ask for MJPEG first (full rate at large sizes over USB), then YUYV.
    v4l2_format f{};
    bool ok = false;
    for (uint32_t pf : {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV}) {
        f = {};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        f.fmt.pix.width = wanted.width;
        f.fmt.pix.height = wanted.height;
        f.fmt.pix.pixelformat = pf;
        f.fmt.pix.field = V4L2_FIELD_ANY;
        if (xioctl(im->fd.get(), VIDIOC_S_FMT, &f) == 0 && f.fmt.pix.pixelformat == pf) {
            ok = true;
            break;
        }
    }
    if (!ok) return failf("camera {} offers neither MJPEG nor YUYV pictures", im->node);
    im->pixfmt = f.fmt.pix.pixelformat;
    im->fmt = {f.fmt.pix.width, f.fmt.pix.height, wanted.fps};
    im->bytesperline = f.fmt.pix.bytesperline ? f.fmt.pix.bytesperline : f.fmt.pix.width * 2;
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = {1, wanted.fps};
    if (xioctl(im->fd.get(), VIDIOC_S_PARM, &parm) == 0 && parm.parm.capture.timeperframe.numerator) {
        im->fmt.fps = parm.parm.capture.timeperframe.denominator / parm.parm.capture.timeperframe.numerator;
    }
    v4l2_requestbuffers req{};
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(im->fd.get(), VIDIOC_REQBUFS, &req) < 0 || req.count < 2) {
        return std::unexpected(Error::from_errno(errno, fmt::format("camera {}: no capture buffers", im->node)));
    }
    for (uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (xioctl(im->fd.get(), VIDIOC_QUERYBUF, &b) < 0) {
            return std::unexpected(Error::from_errno(errno, fmt::format("camera {}: query buffer", im->node)));
        }
        void* addr = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, im->fd.get(), b.m.offset);
        if (addr == MAP_FAILED) {
            return std::unexpected(Error::from_errno(errno, fmt::format("camera {}: map buffer", im->node)));
        }
        im->maps.push_back({addr, b.length});
    }
    return std::unique_ptr<Camera>(new Camera(std::move(im)));
}

Result<void> Camera::start(capture::VideoHandler on_frame, capture::ErrorHandler on_error) {
    Impl& im = *impl_;
    if (im.running.load()) return fail("the camera is already running");
    for (uint32_t i = 0; i < im.maps.size(); ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (xioctl(im.fd.get(), VIDIOC_QBUF, &b) < 0) {
            return std::unexpected(Error::from_errno(errno, fmt::format("camera {}: queue buffer", im.node)));
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(im.fd.get(), VIDIOC_STREAMON, &type) < 0) {
        return std::unexpected(Error::from_errno(errno, fmt::format("camera {}: start streaming", im.node)));
    }
    im.running = true;
    im.thread = spawn_named("virodada-camera", [&im, on_frame = std::move(on_frame),
                                                on_error = std::move(on_error)]() mutable {
        im.loop(std::move(on_frame), std::move(on_error));
    });
    return {};
}

void Camera::stop() {
    if (!impl_) return;
    Impl& im = *impl_;
    if (!im.running.exchange(false)) return;
    if (im.thread.joinable()) im.thread.join();
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(im.fd.get(), VIDIOC_STREAMOFF, &type);
}

}  // namespace virodada::v4l2
