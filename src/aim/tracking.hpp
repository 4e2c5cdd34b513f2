#pragma once
// The built-in subject tracking of the tracking webcam: switched on while
// the camera is live and tracking is wanted, off when it is not, when the
// camera changes and when the application quits. The switch may block, so
// it runs on the thread "virodada-aim"; the controller on the interface
// thread sends one job at a time, retries failures with back-off and
// switches on again every 10 s and after each camera restart.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "aim/ptz.hpp"
#include "aim/spawn.hpp"
#include "base/channel.hpp"
#include "bubble/cleanup/cleanup.hpp"

namespace virodada::aim {

// Where the tracking webcam sits; absent means the only one attached.
struct Target {
    std::optional<uint32_t> location;
    bool operator==(const Target&) const = default;
};

// What the application wants: the tracking webcam to track, or nothing.
using Link = std::optional<Target>;
// A live camera: its feed generation and start time.
using Stream = std::pair<uint64_t, Instant>;

// The link for a camera: none unless its USB ids are the tracking webcam's.
Link link_device(std::optional<UsbIds> usb, std::optional<uint32_t> location);

// Switches tracking at `location` (0: the only tracking webcam); true on
// success. Runs on the aim thread.
using SetTracking = std::function<bool(bool enable, uint32_t location)>;
// The uvcvideo switch.
SetTracking uvc_tracking();

struct AimState {
    bool on = false;       // tracking is known on for the linked camera's current stream
    bool failing = false;  // a failed switch waits for its retry
};

class AimControl {
public:
    explicit AimControl(SetTracking set = uvc_tracking(),
                        bubble::cleanup::CleanupTasks tasks = bubble::cleanup::CleanupTasks::default_registry(),
                        Spawn spawn = spawn_thread());
    ~AimControl();
    AimControl(const AimControl&) = delete;
    AimControl& operator=(const AimControl&) = delete;

    AimState sync(Instant now, Link link, std::optional<Stream> stream);
    // The worker switches off what it switched on and ends; its join goes to
    // the clean-up registry.
    void shutdown();
    // A switch has been sent and its outcome is not in yet.
    bool busy() const { return in_flight_.has_value(); }

private:
    struct WorkerJob {
        Target target;
        uint64_t token = 0;
        bool enable = false;
    };
    struct Outcome {
        uint64_t token = 0;
        bool ok = false;
    };
    struct InFlight {
        uint64_t token;
        Target target;
        bool enable;
    };

    bool send(WorkerJob job);
    void fail(const InFlight& job, Instant now);
    void clear_retry();
    void drop_worker();

    SetTracking set_;
    bubble::cleanup::CleanupTasks tasks_;
    Spawn spawn_;
    std::optional<Channel<WorkerJob>::Sender> jobs_;
    Channel<Outcome>::Sender outcome_tx_;
    Channel<Outcome>::Receiver outcome_rx_;
    std::optional<std::thread> thread_;

    std::optional<Target> active_;
    std::optional<InFlight> in_flight_;
    std::optional<std::pair<Target, bool>> last_failed_;
    uint32_t failures_ = 0;
    std::optional<Instant> retry_at_;
    bool failing_ = false;
    std::optional<Instant> confirm_at_;
    std::optional<Stream> stream_, enabled_stream_, sent_stream_;
    uint64_t job_counter_ = 0;
};

}  // namespace virodada::aim
