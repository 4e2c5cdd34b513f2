/*
 * Carries the gate's jobs to a camera and their results back without blocking the caller.
 * PtzControl::step runs on the caller's thread: it updates the gate, polls for a result and sends
 * the next job; the worker thread passes each job to execute, which calls the devices and answers
 * on the result channel. Results carry no job identity, so the pairing rests on the gate having
 * one job out at a time and on a worker being dropped together with its channels. Each failure to
 * start, send or answer is reported to the gate as a failed job, which frees it and sets its
 * back-off.
 */
#include "aim/ptz_worker.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "base/sys/sys.hpp"

namespace virodada::aim {

namespace {

class V4l2Devices final : public PtzDevices {
public:
    V4l2Devices(NodeFor node_for, v4l2::uvc::Ioctl io) : node_for_(std::move(node_for)), io_(std::move(io)) {}

    std::optional<Caps> probe(const std::string& camera, bool query_pantilt) override {
        auto fd = open(camera);
        if (!fd) return std::nullopt;
        return caps_from(v4l2::ptz::probe(fd->get(), query_pantilt, io_));
    }
    bool set_pantilt(const std::string& camera, PanTilt at, bool confirm) override {
        auto fd = open(camera);
        if (!fd) return false;
        return confirm ? bool(v4l2::ptz::confirm_pantilt(fd->get(), at.pan, at.tilt, io_))
                       : bool(v4l2::ptz::set_pantilt(fd->get(), at.pan, at.tilt, io_));
    }
    bool set_zoom(const std::string& camera, uint16_t zoom) override {
        auto fd = open(camera);
        return fd && bool(v4l2::ptz::set_zoom(fd->get(), zoom, io_));
    }

private:
    // Finding a camera's node opens every video node, so it is looked up
    // once per camera; a node that no longer opens (the camera was
    // replugged) is looked up afresh once.
    std::optional<sys::Fd> open(const std::string& camera) {
        // The first pass may use the remembered path, the second looks it up again. Setting fresh
        // below affects the current pass only: a path just looked up that fails to open is not
        // looked up twice.
        for (bool fresh : {false, true}) {
            std::optional<std::string> node;
            {
                // The lock covers the map and the lookup, but not the opening of the node.
                std::lock_guard lock(mu_);
                auto it = nodes_.find(camera);
                if (fresh || it == nodes_.end()) {
                    // The old path goes before the lookup, so a camera that is no longer found
                    // leaves no stale entry behind.
                    if (it != nodes_.end()) nodes_.erase(it);
                    node = node_for_(camera);
                    if (!node) return std::nullopt;
                    nodes_[camera] = *node;
                    fresh = true;
                } else {
                    node = it->second;
                }
            }
            // Non-blocking: the capture session may hold the node streaming.
            auto fd = sys::open(*node, O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd) return std::move(*fd);
            const int code = fd.error().os_code();
            // Only these codes suggest that the node has gone or changed. Another error, such as
            // EACCES or EBUSY, ends the attempt and keeps the remembered path.
            if (fresh || (code != ENOENT && code != ENODEV && code != ENXIO)) return std::nullopt;
        }
        return std::nullopt;
    }

    NodeFor node_for_;
    v4l2::uvc::Ioctl io_;
    std::mutex mu_;
    std::map<std::string, std::string> nodes_;
};

}  // namespace

std::shared_ptr<PtzDevices> v4l2_devices(NodeFor node_for, v4l2::uvc::Ioctl io) {
    return std::make_shared<V4l2Devices>(std::move(node_for), std::move(io));
}

Caps caps_from(const v4l2::ptz::ProbeRecord& r) {
    Caps c;
    if (r.has_pantilt) {
        c.pantilt_range = PanTiltRange{r.pan_min, r.pan_max, r.tilt_min, r.tilt_max};
        c.pantilt_position = PanTilt{r.pan, r.tilt};
    }
    if (r.has_zoom) c.zoom = Zoom{r.zoom_min, r.zoom_max, r.zoom_default, r.zoom_current};
    // The gate treats an incomplete record as a failed probe and retries with back-off, rather
    // than settling for a camera without pan and tilt.
    c.incomplete = !r.has_pantilt && r.pantilt_unread;
    return c;
}

JobResult execute(const Job& job, PtzDevices& devices) {
    const auto& camera = job.device.camera;
    const bool usb = job.device.usb.has_value();
    if (std::holds_alternative<job::Probe>(job.kind)) {
        // Empty capabilities count as success, so the gate does not enter its failing state over a
        // camera that has nothing to steer.
        if (!usb) return JobResult::done(Caps{});
        auto caps = devices.probe(camera, *job.device.usb != kTrackingWebcam);
        return caps ? JobResult::done(std::move(caps)) : JobResult::failed();
    }
    if (!usb) return JobResult::failed();
    // The zoom is clamped before it is narrowed to 16 bits: 70000 becomes 65535, where a bare cast
    // would give 4464.
    bool ok = false;
    if (auto* c = std::get_if<job::ConfirmPanTilt>(&job.kind)) ok = devices.set_pantilt(camera, c->at, true);
    else if (auto* s = std::get_if<job::SetPanTilt>(&job.kind)) ok = devices.set_pantilt(camera, s->at, false);
    else if (auto* z = std::get_if<job::SetZoom>(&job.kind))
        ok = devices.set_zoom(camera, uint16_t(std::clamp<int32_t>(z->zoom, 0, 65535)));
    return ok ? JobResult::done() : JobResult::failed();
}

std::optional<PtzWorker> PtzWorker::start(std::shared_ptr<PtzDevices> devices, const Spawn& spawn,
                                          bubble::cleanup::CleanupTasks tasks) {
    auto [job_tx, job_rx] = Channel<Job>::make();
    auto [result_tx, result_rx] = Channel<JobResult>::make();
    // Shared, since the body must be copyable; only the thread holds it.
    auto rx = std::make_shared<Channel<Job>::Receiver>(std::move(job_rx));
    // The body shares ownership of the devices, so they outlive the control while a request is
    // still running. The result sender moves in too, which lets poll notice that the thread has
    // ended.
    auto thread = spawn("virodada-ptz", [rx, tx = std::move(result_tx), devices] {
        while (true) {
            auto job = rx->recv();
            // No value means the job sender was dropped, which is how the thread is told to end.
            if (!job.value) return;
            if (!tx.send(execute(*job.value, *devices))) return;
        }
    });
    if (!thread) return std::nullopt;
    PtzWorker w;
    w.jobs_ = std::move(job_tx);
    w.results_ = std::move(result_rx);
    w.thread_ = std::move(thread);
    w.tasks_ = std::move(tasks);
    return w;
}

// The current thread must be given away first, since assigning over a joinable std::thread ends
// the program. The other worker's members are reset because a moved-from optional still holds a
// value.
PtzWorker& PtzWorker::operator=(PtzWorker&& other) noexcept {
    if (this != &other) {
        drop();
        jobs_ = std::move(other.jobs_);
        results_ = std::move(other.results_);
        thread_ = std::move(other.thread_);
        tasks_ = std::move(other.tasks_);
        other.jobs_.reset();
        other.results_.reset();
        other.thread_.reset();
    }
    return *this;
}

PtzWorker::~PtzWorker() { drop(); }

void PtzWorker::drop() {
    // The job channel closes before the join is arranged; otherwise the thread would stay in recv
    // and the join would not finish.
    jobs_.reset();
    results_.reset();
    // A worker that was moved from may still hold an empty thread, which must not be joined.
    if (thread_ && thread_->joinable()) {
        // std::thread cannot be copied, so a shared pointer lets the task capture it.
        auto t = std::make_shared<std::thread>(std::move(*thread_));
        if (tasks_) tasks_->spawn([t] { t->join(); });
        else t->detach();
    }
    thread_.reset();
}

bool PtzWorker::send(Job job) { return jobs_ && jobs_->send(std::move(job)); }

PtzWorker::Polled PtzWorker::poll() {
    if (!results_) return {std::nullopt, true};
    auto got = results_->try_recv();
    // A received result takes precedence; the thread is reported gone only when there was nothing
    // to take.
    if (got.value) return {std::move(got.value), false};
    return {std::nullopt, got.status == RecvStatus::Disconnected};
}

PtzControl::PtzControl(std::shared_ptr<PtzDevices> devices, Spawn spawn, bubble::cleanup::CleanupTasks tasks)
    : devices_(std::move(devices)), spawn_(std::move(spawn)), tasks_(std::move(tasks)) {}

void PtzControl::step(Instant now, std::optional<Device> device, bool follow, std::optional<frame::Point> centre) {
    // This comes before polling, so that a result for the previous camera meets the new epoch and
    // is discarded.
    gate.retarget(std::move(device), follow);
    if (worker_) {
        auto polled = worker_->poll();
        if (polled.result) {
            gate.finish(*polled.result, now);
        } else if (polled.gone) {
            // If a job was out, this releases it as failed; if none was, finish ignores the call.
            // A later job starts a new worker.
            gate.finish(JobResult::failed(), now);
            worker_.reset();
        }
    }
    auto job = gate.next_job(now, centre);
    if (!job) return;
    if (!worker_) worker_ = PtzWorker::start(devices_, spawn_, tasks_);
    if (!worker_) {
        // next_job has already marked the job as pending, so without this call the gate would hand
        // out nothing more.
        gate.finish(JobResult::failed(), now);
        return;
    }
    if (!worker_->send(std::move(*job))) {
        gate.finish(JobResult::failed(), now);
        worker_.reset();
    }
}

void PtzControl::reset() {
    // The worker has to go along with the gate: a late result from it would be taken for the
    // answer to the new gate's first job.
    worker_.reset();
    gate = {};
}

}  // namespace virodada::aim
