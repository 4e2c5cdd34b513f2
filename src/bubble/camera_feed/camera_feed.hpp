#pragma once
// One running webcam of the camera bubble: the effects worker thread and the
// capture thread it starts, and what the interface reads of them once per
// frame. Nothing here blocks the interface: threads are stopped by a flag
// and joined on the clean-up registry.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bubble/capture/session.hpp"
#include "bubble/cleanup/cleanup.hpp"
#include "bubble/feed/state.hpp"
#include "bubble/worker/loop.hpp"
#include "cameras/cameras.hpp"
#include "diag/diag.hpp"
#include "effects/effects.hpp"

namespace virodada::bubble::feed {

// What a feed is built over; tests put fakes here.
struct FeedDeps {
    capture::OpenDevice open;            // cameras::open_device when empty
    worker::MakeProcessor make;          // the real processor when empty
    capture::Env env;                    // real time and standard error when empty
    std::optional<cleanup::CleanupTasks> cleanup;  // the process-wide registry when empty
};

// The effects worker's thread, stopped and joined off the interface thread.
class Worker {
public:
    Worker() = default;
    Worker(Worker&& other) noexcept { *this = std::move(other); }
    Worker& operator=(Worker&& other) noexcept;
    ~Worker();

    // `work` may raise stop itself, to end the feed's other thread.
    static Worker spawn(std::function<void(std::atomic<bool>& stop)> work, cleanup::CleanupTasks tasks);
    // Raises stop and hands the join, then `finish` when present, to the
    // registry; a worker that ended by an exception is reported there.
    cleanup::Completion reap(std::optional<diag::Diag> finish);
    // Finishes `diag` once no camera worker runs any more.
    static cleanup::Completion finish_pending(diag::Diag diag, cleanup::CleanupTasks tasks);

private:
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<std::atomic<bool>> panicked_;
    std::optional<std::thread> handle_;
    std::optional<cleanup::CleanupTasks> tasks_;
};

// The error slot's text for a capture error.
std::string classify_error(const Error& e);

class CameraFeed {
public:
    static CameraFeed start(cameras::Camera camera, effects::CameraEffects effects, diag::Diag diag, bool avatar,
                            FeedDeps deps = {});
    // A feed of no camera: it opens nothing and shows nothing.
    static CameraFeed without_camera();
    CameraFeed(CameraFeed&&) = default;
    CameraFeed& operator=(CameraFeed&&) = default;

    std::string status() const;
    std::optional<std::string> camera_error() const;
    std::optional<modes::CameraMode> accepted_mode() const;
    const std::string& camera_id() const { return camera_id_; }
    Instant started_at() const { return started_at_; }

    void attach_diag(diag::Diag diag);
    // Stops the feed; `diag` is finished once its worker has ended.
    static cleanup::Completion finish_diag(CameraFeed feed, diag::Diag diag);

    // The side the bubble view needs, debounced; a side the camera cannot
    // give restarts it.
    void observe_target(uint32_t side, Instant now);
    void set_presentation(bool avatar);
    std::optional<frame::Point> subject_center(Instant now) const;
    std::optional<std::pair<Generation, Instant>> tracking_stream(const std::string& id, Instant now) const;

    // Takes the newest bubble image, when one arrived.
    std::shared_ptr<const BubbleImage> take_image(Instant now);
    // Forgets the image after more than 1 s without a new one.
    bool expire_stale_frame(Instant now);
    std::optional<Instant> image_at() const { return image_at_; }

    std::shared_ptr<Cells> cells() const { return cells_; }

    // What the bubble window last drew at; a change is recorded as the fact
    // "bubble.viewport" while a take's diagnostics are attached.
    struct Viewport {
        float pixels_per_point = 0;
        uint32_t physical_side = 0;
        uint32_t texture_width = 0;
        uint32_t texture_height = 0;
        bool operator==(const Viewport&) const = default;
    };
    void note_viewport(const Viewport& v);

    // Restarts the camera inside this feed under a new generation.
    void restart_generation();

    // The bubble view's own state.
    frame::Point position{12.0f, 12.0f};
    bool placed = false;
    bool reposition = true;
    std::shared_ptr<const BubbleImage> shown_image;

private:
    CameraFeed() = default;
    // A restart that also stores the new target side under the image lock.
    void restart_generation_at(std::optional<uint32_t> side);

    std::string camera_id_;
    Instant started_at_{};
    std::optional<Instant> image_at_;
    std::shared_ptr<Cells> cells_;
    diag::Diag diag_;
    uint32_t pending_side_ = 0;
    std::optional<Instant> pending_since_;
    uint32_t accepted_side_ = 0;
    bool accept_next_ = true;
    std::optional<Viewport> last_viewport_;
    Worker worker_;
};

}  // namespace virodada::bubble::feed
