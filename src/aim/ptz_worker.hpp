#pragma once
// The worker that carries out the gate's pan/tilt/zoom jobs: a thread
// "virodada-ptz" fed through a job channel and answering on a result
// channel, so the interface never waits for a camera request. The control
// drives one job at a time from the interface thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "aim/ptz.hpp"
#include "aim/spawn.hpp"
#include "base/channel.hpp"
#include "bubble/cleanup/cleanup.hpp"
#include "platform/v4l2/ptz_controls.hpp"

namespace virodada::aim {

// The cameras' pan, tilt and zoom controls as the worker asks them; tests
// stand a fake in.
class PtzDevices {
public:
    virtual ~PtzDevices() = default;
    // The capabilities of `camera`; none when it cannot be asked at all.
    virtual std::optional<Caps> probe(const std::string& camera, bool query_pantilt) = 0;
    // Points the camera; `confirm` also reads the position back.
    virtual bool set_pantilt(const std::string& camera, PanTilt at, bool confirm) = 0;
    virtual bool set_zoom(const std::string& camera, uint16_t zoom) = 0;
};

// The video node of a camera id, when it is attached.
using NodeFor = std::function<std::optional<std::string>(const std::string& camera)>;
// The V4L2 controls of the camera's node, opened for each request.
std::shared_ptr<PtzDevices> v4l2_devices(NodeFor node_for, v4l2::uvc::Ioctl io = v4l2::uvc::system_ioctl());

// What a probe record says: a range only with a readable position, and
// incomplete when the range is there but the position is not.
Caps caps_from(const v4l2::ptz::ProbeRecord& r);

// One job against the devices. A camera without USB ids has nothing to
// steer: its probe finds nothing and every setting fails. The tracking
// webcam steers itself and is probed for its zoom only.
JobResult execute(const Job& job, PtzDevices& devices);

// The thread and its two channels. Dropping it closes the job channel; the
// thread ends after its current request and its join goes to the clean-up
// registry.
class PtzWorker {
public:
    static std::optional<PtzWorker> start(std::shared_ptr<PtzDevices> devices, const Spawn& spawn,
                                          bubble::cleanup::CleanupTasks tasks);
    PtzWorker(PtzWorker&&) noexcept = default;
    PtzWorker& operator=(PtzWorker&&) noexcept;
    ~PtzWorker();

    // False when the thread has gone.
    bool send(Job job);
    struct Polled {
        std::optional<JobResult> result;  // a result that was waiting
        bool gone = false;                // the thread ended; no result will come
    };
    // One result, without waiting.
    Polled poll();

private:
    PtzWorker() = default;
    void drop();

    std::optional<Channel<Job>::Sender> jobs_;
    std::optional<Channel<JobResult>::Receiver> results_;
    std::optional<std::thread> thread_;
    std::optional<bubble::cleanup::CleanupTasks> tasks_;
};

// The gate and its worker, used once per interface frame.
class PtzControl {
public:
    explicit PtzControl(std::shared_ptr<PtzDevices> devices, Spawn spawn = spawn_thread(),
                        bubble::cleanup::CleanupTasks tasks = bubble::cleanup::CleanupTasks::default_registry());

    // Retargets the gate, folds in a waiting result, then chooses and sends
    // the next job, starting the worker for it when there is none.
    void step(Instant now, std::optional<Device> device, bool follow, std::optional<frame::Point> centre);
    // Drops the worker and forgets the camera.
    void reset();

    bool has_worker() const { return worker_.has_value(); }
    Gate gate;

private:
    std::shared_ptr<PtzDevices> devices_;
    Spawn spawn_;
    bubble::cleanup::CleanupTasks tasks_;
    std::optional<PtzWorker> worker_;
};

}  // namespace virodada::aim
