/*
 * Runs a camera on two background threads and gives the interface a handle to steer and read them
 * through shared cells. The worker waits for the camera lifetime lock, starts the capture thread
 * and runs the frame loop, which receives captured frames through a slot. The interface steers by
 * storing a target side, raising the generation or raising stop; a raised generation ends the
 * current capture session, and the capture thread then opens the camera again. Generation bumps,
 * target reads and image resets share the image slot's mutex, so they must stay under it.
 */
#include "bubble/camera_feed/camera_feed.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/lines.hpp"
#include "base/thread.hpp"

namespace virodada::bubble::feed {

namespace {

constexpr auto kStaleImage = std::chrono::seconds(1);
constexpr auto kSideDebounce = std::chrono::milliseconds(200);
constexpr auto kSubjectAge = std::chrono::milliseconds(500);
constexpr auto kTrackingAge = std::chrono::seconds(1);

void sleep_for(const capture::Env& env, std::chrono::milliseconds d) {
    if (env.sleep)
        env.sleep(d);
    else
        std::this_thread::sleep_for(d);
}

// The capture thread: one capture loop per generation until stop.
void capture_thread(const cameras::Camera& camera, const std::atomic<bool>& stop, Cells& cells,
                    Slot<frame::CameraFrame>& frame_slot, const capture::OpenDevice& open, const capture::Env& env) {
    // A session that ends without an error, or under an outdated generation, comes straight back
    // here to read a fresh side and generation.
    while (!stop.load()) {
        uint32_t side;
        Generation generation;
        {
            std::lock_guard lock(cells.latest_image_slot.mutex());
            side = cells.target_side.load();
            generation = cells.generation.load();
        }
        // Side 0 means no size has been asked for yet, so the camera stays closed and the cells
        // are polled until observe_target stores one.
        if (side == 0) {
            sleep_for(env, std::chrono::milliseconds(10));
            continue;
        }
        capture::Inputs in{camera.id,  frame_slot, stop, cells.control, cells.generation, generation,
                           side,       cells.delivered_mode_slot};
        Result<void> r = capture::capture_loop(in, open, env);
        // An error that belongs to a replaced generation is dropped here, since the restart has
        // already cleared the slots for the new one.
        if (cells.generation.load() != generation || r) continue;
        // The status first: whoever sees the error reads the status next.
        cells.status_slot.set("Camera unavailable: " + r.error().to_string());
        // After this the thread idles in 50 ms steps: a failed camera is reopened by a new
        // generation, not by retrying here.
        cells.camera_error_slot.set(classify_error(r.error()));
        while (!stop.load() && cells.generation.load() == generation) sleep_for(env, std::chrono::milliseconds(50));
    }
}

}  // namespace

// Searches a lowercased copy, so case does not matter. The "no video frames" text is the one
// with_first_frame_retry fails with; rewording it there would turn this result into the general
// "Camera unavailable".
std::string classify_error(const Error& e) {
    std::string m = e.message();
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes of UTF-8 text can be.
    std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (m.find("permission denied") != std::string::npos || m.find("permission timed out") != std::string::npos)
        return "Permission denied";
    if (m.find("no video frames") != std::string::npos) return "Camera started but sent no video";
    return "Camera unavailable";
}

Worker& Worker::operator=(Worker&& other) noexcept {
    if (this != &other) {
        // A running thread must be handed off first, because assigning over a joinable std::thread
        // terminates the program.
        if (handle_) reap(std::nullopt);
        stop_ = std::move(other.stop_);
        panicked_ = std::move(other.panicked_);
        // A moved-from optional still counts as filled, so the exchange empties it; otherwise the
        // other worker's destructor would reap a thread it no longer owns.
        handle_ = std::exchange(other.handle_, std::nullopt);
        tasks_ = std::move(other.tasks_);
    }
    return *this;
}

Worker::~Worker() {
    if (handle_) reap(std::nullopt);
}

Worker Worker::spawn(std::function<void(std::atomic<bool>&)> work, cleanup::CleanupTasks tasks) {
    Worker w;
    // Both flags are shared with the thread's lambda, so they stay valid when this Worker is moved
    // or destroyed while the thread still runs.
    w.stop_ = std::make_shared<std::atomic<bool>>(false);
    w.panicked_ = std::make_shared<std::atomic<bool>>(false);
    w.tasks_ = std::move(tasks);
    w.handle_ = spawn_named("virodada-camera-effects",
                            [stop = w.stop_, panicked = w.panicked_, work = std::move(work)] {
                                try {
                                    work(*stop);
                                } catch (...) {
                                    // The thread's own report names the fault; the
                                    // clean-up that joins it says the worker ended.
                                    panicked->store(true);
                                    throw;
                                }
                            });
    return w;
}

// Takes the thread out of the worker, so a second reap, or the destructor after this, finds no
// handle and joins nothing twice.
cleanup::Completion Worker::reap(std::optional<diag::Diag> finish) {
    if (stop_) stop_->store(true);
    // A worker that never ran (the feed of no camera) has no registry of its
    // own, but a finish asked of it still writes the take's report.
    cleanup::CleanupTasks tasks = tasks_ ? *tasks_ : cleanup::CleanupTasks::default_registry();
    if (!handle_) return tasks.spawn([finish] { if (finish) diag::Diag::finish_logged(*finish); });
    // The task is stored in a std::function, which must be copyable; a std::thread is not, hence
    // the shared pointer.
    auto handle = std::make_shared<std::thread>(std::move(*handle_));
    handle_.reset();
    return tasks.spawn([handle, panicked = panicked_, finish = std::move(finish)] {
        // The join comes first: only then is the panicked flag final and the worker done writing
        // to the diagnostics that are finished below.
        if (handle->joinable()) handle->join();
        if (panicked && panicked->load()) line("virodada: camera worker panicked");
        if (finish) diag::Diag::finish_logged(*finish);
    });
}

cleanup::Completion Worker::finish_pending(diag::Diag diag, cleanup::CleanupTasks tasks) {
    return tasks.spawn([diag = std::move(diag)] {
        // A running camera worker holds this mutex for its whole run, so taking it waits for that
        // worker to end.
        std::lock_guard lock(camera_lifetime());
        diag::Diag::finish_logged(diag);
    });
}

CameraFeed CameraFeed::start(cameras::Camera camera, effects::CameraEffects effects, diag::Diag diag, bool avatar,
                             FeedDeps deps) {
    CameraFeed f;
    f.camera_id_ = camera.id;
    f.cells_ = std::make_shared<Cells>(avatar, diag);
    f.diag_ = diag;
    f.started_at_ = deps.env.now ? deps.env.now() : frame::Clock::now();
    // Counting from the start gives a new feed a full second before expire_stale_frame reports
    // missing frames.
    f.image_at_ = f.started_at_;
    if (!deps.open) deps.open = cameras::open_device;
    if (!deps.make) deps.make = worker::real_processor(effects, f.cells_);
    // Read before the lambda below moves deps away.
    auto tasks = deps.cleanup ? *deps.cleanup : cleanup::CleanupTasks::default_registry();
    auto cells = f.cells_;
    f.worker_ = Worker::spawn(
        [cells, camera = std::move(camera), effects, deps = std::move(deps)](std::atomic<bool>& stop) {
            // Feeds take turns on this lock. Being the first local, it is released last, after the
            // capture thread has been joined, so the next feed does not open the camera while this
            // one still has it.
            std::lock_guard lifetime(camera_lifetime());
            // A feed dropped before its turn never touches the camera.
            if (stop.load()) return;
            frame::prioritize_camera();
            auto frame_slot = std::make_shared<Slot<frame::CameraFrame>>();
            // Either thread ending, by a fault too, ends the feed: the other
            // is told to stop, and the capture thread is joined before the
            // worker goes (a joinable thread destroyed ends the program).
            struct EndFeed {
                std::atomic<bool>& stop;
                ~EndFeed() { stop.store(true); }
            };
            std::thread capture = spawn_named("virodada-camera-capture", [&] {
                EndFeed end{stop};
                frame::prioritize_camera();
                capture_thread(camera, stop, *cells, *frame_slot, deps.open, deps.env);
            });
            // Declared after the thread and so destroyed before it. The join also protects the
            // stack variables that the capture lambda holds by reference.
            struct JoinCapture {
                std::atomic<bool>& stop;
                std::thread& capture;
                ~JoinCapture() {
                    stop.store(true);
                    capture.join();
                }
            } join{stop, capture};
            worker::run_frame_loop(cells, frame_slot, stop, effects, deps.make,
                                   deps.env.now ? deps.env.now : frame::Clock::now);
        },
        tasks);
    return f;
}

CameraFeed CameraFeed::without_camera() {
    CameraFeed f;
    f.cells_ = std::make_shared<Cells>();
    f.started_at_ = frame::Clock::now();
    f.image_at_ = f.started_at_;
    return f;
}

std::string CameraFeed::status() const { return cells_->status_slot.get().value_or(""); }
std::optional<std::string> CameraFeed::camera_error() const { return cells_->camera_error_slot.get(); }
std::optional<modes::CameraMode> CameraFeed::accepted_mode() const { return cells_->delivered_mode_slot.get(); }

// The new diagnostics, the epoch bump and the copy of the facts share one critical section; the
// facts are then replayed outside it. The changed epoch makes the capture delegate report its
// delivered format and cadence afresh.
void CameraFeed::attach_diag(diag::Diag diag) {
    cells_->original_hold = false;
    if (diag.on()) diag.clear_frame_owner();
    auto facts = cells_->control.with([&](CtlState& st) {
        st.diag = diag;
        st.epoch += 1;
        return st.facts;
    });
    for (auto& [k, v] : facts) diag.fact(k, v);
    diag_ = std::move(diag);
}

void CameraFeed::note_viewport(const Viewport& v) {
    if (!diag_.on() || last_viewport_ == v) return;
    last_viewport_ = v;
    diag_.fact("bubble.viewport", {{"pixels_per_point", v.pixels_per_point},
                                   {"physical_side", v.physical_side},
                                   {"texture", {{"width", v.texture_width}, {"height", v.texture_height}}}});
}

// The feed is taken by value and reaped, so its own destructor at the end of the call has no
// thread left to stop.
cleanup::Completion CameraFeed::finish_diag(CameraFeed feed, diag::Diag diag) {
    return feed.worker_.reap(std::move(diag));
}

void CameraFeed::restart_generation() { restart_generation_at(std::nullopt); }

// The old mode and error are cleared before the generation rises, so what the new session writes
// is not wiped by this restart.
void CameraFeed::restart_generation_at(std::optional<uint32_t> side) {
    cells_->delivered_mode_slot.clear();
    cells_->camera_error_slot.clear();
    std::lock_guard lock(cells_->latest_image_slot.mutex());
    cells_->generation.fetch_add(1);
    // The capture thread reads side and generation together under this lock;
    // a side stored after it could pair the new generation with the old side
    // and open a mode too small that nothing restarts again.
    if (side) cells_->target_side = *side;
    if (diag_.on()) diag_.clear_frame_owner();
    cells_->latest_image_slot.locked_value().reset();
    shown_image.reset();
}

// A new side must hold for 200 ms. With 300 accepted, 400 seen at 0 ms is pending, still refused
// at 150 ms and accepted at 200 ms; a 450 at 150 ms would start the wait again. Returning to 300
// cancels it.
void CameraFeed::observe_target(uint32_t s, Instant now) {
    if (s == 0) return;
    if (s == accepted_side_) {
        pending_since_.reset();
        accept_next_ = false;
        return;
    }
    // The first non-zero side skips the wait, so the camera opens without delay.
    if (!std::exchange(accept_next_, false)) {
        if (!pending_since_ || pending_side_ != s) {
            pending_side_ = s;
            pending_since_ = now;
            return;
        }
        if (now - *pending_since_ < kSideDebounce) return;
    }
    accepted_side_ = s;
    pending_since_.reset();
    auto mode = cells_->delivered_mode_slot.get();
    // With a 1280x720 mode the shorter side is 720: a side of 600 is just stored, while 800
    // restarts the camera. A side accepted after an error also restarts it, which gives a failed
    // camera another try.
    if (!cells_->camera_error_slot.get() && (!mode || std::min(mode->width, mode->height) >= s)) {
        cells_->target_side = s;
        return;
    }
    restart_generation_at(s);
}

// Raises the generation without clearing the mode, the error or shown_image, so the last picture
// stays on view until it is replaced or expires.
void CameraFeed::set_presentation(bool avatar) {
    std::lock_guard lock(cells_->latest_image_slot.mutex());
    if (cells_->presentation_avatar.load() == avatar) return;
    cells_->presentation_avatar = avatar;
    cells_->generation.fetch_add(1);
    if (diag_.on()) diag_.clear_frame_owner();
    cells_->latest_image_slot.locked_value().reset();
}

std::optional<frame::Point> CameraFeed::subject_center(Instant now) const {
    auto c = cells_->subject_centre_slot.get();
    if (!c || c->generation != cells_->generation.load() || now - c->at > kSubjectAge) return std::nullopt;
    return c->centre;
}

// Relies on the last_frame pair that the capture delegate writes. Each feed has its own generation
// counter, so the start time is returned too and tells apart feeds with equal numbers.
std::optional<std::pair<Generation, Instant>> CameraFeed::tracking_stream(const std::string& id, Instant now) const {
    if (id != camera_id_) return std::nullopt;
    auto last = cells_->control.with([](CtlState& st) { return st.last_frame; });
    Generation g = cells_->generation.load();
    if (!last || last->second != g || now - last->first >= kTrackingAge) return std::nullopt;
    return std::pair{g, started_at_};
}

std::shared_ptr<const BubbleImage> CameraFeed::take_image(Instant now) {
    auto img = cells_->latest_image_slot.take();
    // The slot may be empty or hold a null pointer; neither counts as an arrival, so the stale
    // clock keeps running.
    if (!img || !*img) return nullptr;
    image_at_ = now;
    shown_image = *img;
    return *img;
}

bool CameraFeed::expire_stale_frame(Instant now) {
    if (image_at_ && now - *image_at_ <= kStaleImage) return false;
    shown_image.reset();
    // The lock spans the check and the write, so an error status set by the capture thread cannot
    // slip in between and be overwritten. A status that already has text is kept.
    std::lock_guard lock(cells_->status_slot.mutex());
    auto& s = cells_->status_slot.locked_value();
    if (!s || s->empty()) s = "Waiting for camera frames";
    return true;
}

}  // namespace virodada::bubble::feed
