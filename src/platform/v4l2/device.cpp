/*
 * Lists what a V4L2 camera node offers, sets and reads back its format, and streams its pictures
 * from buffers shared with the driver. open_device opens the node non-blocking and hands it to a
 * V4l2Device, which owns it from then on. start reads the active format, maps and queues the
 * buffers, turns streaming on and launches a thread. That thread waits for a filled buffer,
 * converts YUYV and MJPEG to BGRA, calls the handler and queues the buffer again. stop joins the
 * thread before streaming ends and the mappings go, so the format has to be chosen before start.
 */
#include "platform/v4l2/device.hpp"

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/sys/sys.hpp"
#include "base/thread.hpp"
#include "platform/v4l2/ioctl.hpp"
#include "platform/v4l2/v4l2.hpp"

namespace virodada::v4l2 {

namespace {

// The camera thread reads fmt_ and maps_ without a lock: start fills them before the thread
// exists, and maps_ is not emptied until the thread has been joined. running_ is atomic because
// both sides use it while pictures flow.
class V4l2Device final : public CaptureDevice {
public:
    V4l2Device(std::string node, sys::Fd fd) : node_(std::move(node)), fd_(std::move(fd)) {}
    // The thread's lambda holds `this`, so it must be joined while the members, the descriptor
    // above all, are still alive.
    ~V4l2Device() override { stop(); }

    // Both enumerations count an index up until the driver refuses it, which marks the end of the
    // list. A format without any listed size adds no entry, while a size without listed frame
    // times is kept with empty times.
    std::vector<FormatEntry> formats() override {
        std::vector<FormatEntry> out;
        for (uint32_t fi = 0;; ++fi) {
            v4l2_fmtdesc d{};
            d.index = fi;
            d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (xioctl(fd_.get(), VIDIOC_ENUM_FMT, &d) < 0) break;
            for (uint32_t si = 0;; ++si) {
                v4l2_frmsizeenum s{};
                s.index = si;
                s.pixel_format = d.pixelformat;
                if (xioctl(fd_.get(), VIDIOC_ENUM_FRAMESIZES, &s) < 0) break;
                FormatEntry e;
                e.code = d.pixelformat;
                if (s.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                    e.width = s.discrete.width;
                    e.height = s.discrete.height;
                } else {
                    // A size range is offered at its largest size only.
                    e.width = s.stepwise.max_width;
                    e.height = s.stepwise.max_height;
                }
                e.times = times(e);
                out.push_back(std::move(e));
                // A range covers all its sizes in one answer at index 0, so there is no second
                // index to ask for.
                if (s.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
            }
        }
        return out;
    }

    // Format and size go first because the frame times a device allows depend on them. The driver
    // may adjust either request and still succeed, so success here does not mean the exact values
    // were taken.
    Result<void> set_format(uint32_t width, uint32_t height, uint32_t code, Interval interval) override {
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        f.fmt.pix.width = width;
        f.fmt.pix.height = height;
        f.fmt.pix.pixelformat = code;
        f.fmt.pix.field = V4L2_FIELD_ANY;
        if (xioctl(fd_.get(), VIDIOC_S_FMT, &f) < 0) return std::unexpected(Error::from_errno(errno, "set format"));
        v4l2_streamparm p{};
        p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        p.parm.capture.timeperframe = {interval.num, interval.den};
        if (xioctl(fd_.get(), VIDIOC_S_PARM, &p) < 0)
            return std::unexpected(Error::from_errno(errno, "set frame rate"));
        return {};
    }

    // Besides answering the caller this refreshes bytesperline_, which start relies on for the
    // stride of the pictures. A frame time that cannot be read leaves the interval at {0, 0} and
    // is no failure.
    std::optional<ActiveFormat> active() override {
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd_.get(), VIDIOC_G_FMT, &f) < 0) return std::nullopt;
        ActiveFormat a{f.fmt.pix.width, f.fmt.pix.height, f.fmt.pix.pixelformat, {}};
        // A driver that reports no line length gets two bytes per pixel, the size of packed YUYV:
        // 640 pixels give 1280 bytes.
        bytesperline_ = f.fmt.pix.bytesperline ? f.fmt.pix.bytesperline : f.fmt.pix.width * 2;
        v4l2_streamparm p{};
        p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd_.get(), VIDIOC_G_PARM, &p) == 0)
            a.interval = {p.parm.capture.timeperframe.numerator, p.parm.capture.timeperframe.denominator};
        return a;
    }

    // The handlers are called from the new thread, never from within start. Once buffers have been
    // granted, a failing step goes through unmap_fail, so a failed start leaves no mapping behind
    // and can be tried again.
    Result<void> start(std::function<void(const DeviceFrame&)> on_frame,
                       std::function<void(const Error&)> on_error) override {
        if (running_.load()) return fail("the camera is already running");
        auto a = active();
        if (!a) return std::unexpected(Error::from_errno(errno, fmt::format("camera {}: read format", node_)));
        fmt_ = *a;
        v4l2_requestbuffers req{};
        req.count = 4;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        // Four buffers are a request, and the driver writes back how many it granted. At least two
        // are needed, so that one can be filled while the other is being read.
        if (xioctl(fd_.get(), VIDIOC_REQBUFS, &req) < 0 || req.count < 2)
            return std::unexpected(Error::from_errno(errno, fmt::format("camera {}: no capture buffers", node_)));
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            b.index = i;
            if (xioctl(fd_.get(), VIDIOC_QUERYBUF, &b) < 0) return unmap_fail("query buffer");
            void* addr = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), b.m.offset);
            if (addr == MAP_FAILED) return unmap_fail("map buffer");
            // Buffers are mapped in index order, which makes the position in maps_ equal to the
            // driver's buffer index; the loop looks pictures up that way.
            maps_.push_back({addr, b.length});
            if (xioctl(fd_.get(), VIDIOC_QBUF, &b) < 0) return unmap_fail("queue buffer");
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd_.get(), VIDIOC_STREAMON, &type) < 0) return unmap_fail("start streaming");
        // Set before the thread starts, since the loop tests it first and would otherwise end at
        // once.
        running_ = true;
        thread_ = spawn_named("virodada-camera", [this, on_frame = std::move(on_frame),
                                                  on_error = std::move(on_error)] { loop(on_frame, on_error); });
        return {};
    }

    // The exchange lets one caller do the teardown and makes a repeated stop, or one before start,
    // do nothing. It joins the camera thread, so it must not be called from a handler. The join
    // comes first because the loop may still be reading a mapped buffer.
    void stop() override {
        if (!running_.exchange(false)) return;
        if (thread_.joinable()) thread_.join();
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        xioctl(fd_.get(), VIDIOC_STREAMOFF, &type);
        unmap();
    }

private:
    struct Map {
        void* addr = nullptr;
        size_t len = 0;
    };

    // Relies on the code, width and height of `e` being filled in already. A range of frame times
    // becomes one entry and ends the list; 1/30 to 1/5 gives shortest 1/30 and longest 1/5.
    std::vector<FormatEntry::Times> times(const FormatEntry& e) {
        std::vector<FormatEntry::Times> out;
        for (uint32_t ii = 0;; ++ii) {
            v4l2_frmivalenum iv{};
            iv.index = ii;
            iv.pixel_format = e.code;
            iv.width = e.width;
            iv.height = e.height;
            if (xioctl(fd_.get(), VIDIOC_ENUM_FRAMEINTERVALS, &iv) < 0) break;
            if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
                Interval i{iv.discrete.numerator, iv.discrete.denominator};
                out.push_back({i, i});
            } else {
                out.push_back({{iv.stepwise.min.numerator, iv.stepwise.min.denominator},
                               {iv.stepwise.max.numerator, iv.stepwise.max.denominator}});
                break;
            }
        }
        return out;
    }

    // The error is built first because the calls in unmap may overwrite errno.
    Result<void> unmap_fail(const char* what) {
        Error e = Error::from_errno(errno, fmt::format("camera {}: {}", node_, what));
        unmap();
        return std::unexpected(std::move(e));
    }

    // The request with count 0 tells the driver to free its buffers, which comes after the
    // mappings are removed because a mapped buffer counts as in use.
    void unmap() {
        for (auto& m : maps_) munmap(m.addr, m.len);
        maps_.clear();
        v4l2_requestbuffers req{};
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        xioctl(fd_.get(), VIDIOC_REQBUFS, &req);
    }

    // After a stream error the thread returns but running_ stays true, so stop still has to be
    // called to join it and release the buffers before another start.
    void loop(const std::function<void(const DeviceFrame&)>& on_frame,
              const std::function<void(const Error&)>& on_error) {
        // Pictures are converted into a buffer the receiver may keep; while
        // nobody kept it, the next picture reuses it.
        std::shared_ptr<std::vector<uint8_t>> bgra;
        while (running_.load()) {
            pollfd p{fd_.get(), POLLIN, 0};
            // The 50 ms limit bounds how long stop waits for an idle camera, as running_ is looked
            // at again after each timeout.
            int n = ::poll(&p, 1, 50);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                on_error(Error::from_errno(errno, fmt::format("camera {} stopped", node_)));
                return;
            }
            if (n == 0) continue;
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            if (xioctl(fd_.get(), VIDIOC_DQBUF, &b) < 0) {
                // The node is non-blocking, so a wakeup without a finished buffer ends up here and
                // is simply waited out.
                if (errno == EAGAIN) continue;
                on_error(Error::from_errno(errno, fmt::format("camera {} stopped", node_)));
                return;
            }
            const auto* src = static_cast<const uint8_t*>(maps_[b.index].addr);
            // In this form `data` points into the driver's buffer and `storage` is empty, so the
            // picture is valid only until the handler returns.
            DeviceFrame f{fmt_.width, fmt_.height, bytesperline_, fmt_.code, src, b.bytesused};
            bool ok = true;
            if (fmt_.code == kYuyv || fmt_.code == kMjpeg) {
                // A count above one means a receiver still holds the last picture, and writing
                // into it would change what they kept.
                if (!bgra || bgra.use_count() > 1) bgra = std::make_shared<std::vector<uint8_t>>();
                // Widened to size_t before multiplying so that large sizes do not overflow 32
                // bits; 640 by 480 needs 1,228,800 bytes.
                bgra->resize(size_t(fmt_.width) * fmt_.height * 4);
                uint8_t* dst = bgra->data();
                if (fmt_.code == kYuyv)
                    yuyv_to_bgra(src, bytesperline_, fmt_.width, fmt_.height, dst, fmt_.width * 4);
                else
                    ok = bool(mjpeg_to_bgra(src, b.bytesused, fmt_.width, fmt_.height, dst, fmt_.width * 4));
                f = {fmt_.width, fmt_.height, fmt_.width * 4, kBgra, dst, bgra->size(), bgra};
            }
            // One broken picture is skipped; the next may be whole.
            if (ok) on_frame(f);
            // Skipped pictures are queued again too, or the driver would run out of buffers to
            // fill.
            xioctl(fd_.get(), VIDIOC_QBUF, &b);
        }
    }

    std::string node_;
    sys::Fd fd_;
    ActiveFormat fmt_;
    uint32_t bytesperline_ = 0;
    std::vector<Map> maps_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<CaptureDevice>> open_device(const std::string& node) {
    auto fd = sys::open(node, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (!fd) {
        Error e = std::move(fd).error();
        // Both codes give the bare constant without the node's name, so that a caller can
        // recognise this case by its text.
        if (e.os_code() == EACCES || e.os_code() == EPERM) return fail(std::string(kPermissionDenied));
        return std::unexpected(std::move(e).add_context(fmt::format("open camera {}", node)));
    }
    return std::unique_ptr<CaptureDevice>(new V4l2Device(node, std::move(*fd)));
}

}  // namespace virodada::v4l2
