/*
 * Turns camera frames into round bubble images on one worker loop, which shares its state with the
 * rest of the program through feed::Cells. A frame passes a generation and avatar check, goes
 * through the processor, is cut to a circle and is published only if that check still holds. The
 * check is made under the image slot's mutex both before and after processing, because either
 * value can change while the picture is being worked on. Along the way the loop hands out the
 * speaker's position, the budget flag and a status note, and reports timings while diagnostics are
 * on.
 */
#include "bubble/worker/loop.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <thread>

namespace virodada::bubble::worker {

namespace {

using namespace std::chrono_literals;

// How long the loop sleeps when the slot is empty; it polls, so this is also roughly the longest a
// new frame waits for an idle worker.
constexpr auto kNap = 3ms;
constexpr auto kSubjectLife = 1500ms;
constexpr size_t kRingSize = 64;

double ms_between(frame::Instant a, frame::Instant b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

void fact_effects(const diag::Diag& diag, const effects::CameraEffects& effects) {
    if (diag.on()) diag.fact("camera.effects", processor::effects_fact_value(effects));
}

bool begin_camera_work(feed::Cells& cells, const diag::Diag& diag, frame::Generation generation) {
    // The check and the change of frame owner happen under the mutex that publish_camera also
    // takes, so neither can interleave with a publication.
    std::lock_guard lock(cells.latest_image_slot.mutex());
    if (cells.presentation_avatar.load() || cells.generation.load() != generation) return false;
    if (diag.on()) diag.set_frame_owner(generation);
    return true;
}

void maybe_dump_source(const diag::Diag& diag, const CameraFrame& frame, frame::Generation generation) {
    if (diag.on() && diag.wants_image(generation, "camera.source"))
        diag.save_image(generation, "camera.source", processor::to_diag_image(frame.image));
}

bool publish_camera(feed::Cells& cells, frame::Generation generation, std::shared_ptr<const feed::BubbleImage> image) {
    std::lock_guard lock(cells.latest_image_slot.mutex());
    // Checked again because processing ran without the lock: a switch to the avatar or to a new
    // generation meanwhile must not be overwritten by an old picture.
    if (cells.presentation_avatar.load() || cells.generation.load() != generation) return false;
    cells.latest_image_slot.locked_value() = std::move(image);
    return true;
}

feed::BubbleImage circle_image(const RgbImage& image) {
    const uint32_t w = image.width, h = image.height;
    feed::BubbleImage out{w, h, std::vector<uint8_t>(size_t(w) * h * 4, 0)};
    // Distances are taken from pixel centres. For a 100 by 100 image the radius is 49.5: a centre
    // 49.5 away is fully covered, one 50 away gets coverage 0.5 and alpha 127, and from 50.5 on it
    // stays transparent.
    const float radius = float(std::min(w, h)) * 0.5f - 0.5f;
    for (uint32_t row = 0; row < h; ++row) {
        const float dy = float(row) + 0.5f - 0.5f * float(h);
        for (uint32_t col = 0; col < w; ++col) {
            const float dx = float(col) + 0.5f - 0.5f * float(w);
            const float coverage = std::clamp(radius - std::sqrt(dx * dx + dy * dy) + 1.0f, 0.0f, 1.0f);
            const uint32_t alpha = std::min(uint32_t(coverage * 255.0f), 255u);
            // The output starts zeroed, so a skipped pixel is already transparent black, as
            // premultiplied colour requires.
            if (alpha == 0) continue;
            const uint8_t* p = &image.data[(size_t(row) * w + col) * 3];
            uint8_t* q = &out.rgba[(size_t(row) * w + col) * 4];
            // Adding 127 before the division rounds to nearest: 200 at alpha 127 gives 25527 / 255
            // = 100, where plain division would give 99.
            for (int k = 0; k < 3; ++k) q[k] = alpha == 255 ? p[k] : uint8_t((uint32_t(p[k]) * alpha + 127) / 255);
            q[3] = uint8_t(alpha);
        }
    }
    return out;
}

std::optional<float> p95_ms(const std::vector<float>& ring) {
    if (ring.empty()) return std::nullopt;
    std::vector<float> sorted = ring;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    // Nearest rank, counted from one and then turned into an index: 64 samples give ceil(60.8) =
    // 61, so index 60; a single sample gives index 0.
    const size_t k = size_t(std::ceil(float(n) * 0.95f));
    const size_t index = std::min(k == 0 ? 0 : k - 1, n - 1);
    return sorted[index];
}

MakeProcessor real_processor(effects::CameraEffects effects, std::shared_ptr<feed::Cells> cells) {
    return [effects, cells](diag::Diag diag) {
        // An aliasing pointer: it points at original_hold but shares ownership of the whole cells
        // object, so the flag outlives any processor that reads it.
        std::shared_ptr<const std::atomic<bool>> hold(cells, &cells->original_hold);
        return std::make_unique<processor::Processor>(effects, std::move(diag), std::move(hold),
                                                      std::make_unique<vision::Analysis>(effects));
    };
}

void run_frame_loop(std::shared_ptr<feed::Cells> cells, std::shared_ptr<FrameSlot> frame_slot,
                    const std::atomic<bool>& stop, effects::CameraEffects effects, const MakeProcessor& make,
                    vision::Now now) {
    auto [epoch, diag] = cells->control.snapshot();
    std::unique_ptr<processor::Processor> proc = make(diag);
    fact_effects(diag, effects);
    // Engaged only while diagnostics are on; the timing code below uses it as its switch.
    std::optional<std::vector<float>> ring;
    if (diag.on()) ring.emplace();

    while (!stop.load()) {
        auto [new_epoch, new_diag] = cells->control.snapshot();
        // A new epoch means the diagnostics were replaced. The processor gets the new one, and the
        // ring starts empty so that old timings don't enter the new percentiles.
        if (new_epoch != epoch) {
            epoch = new_epoch;
            diag = new_diag;
            proc->set_diag(diag);
            ring.reset();
            if (diag.on()) ring.emplace();
            fact_effects(diag, effects);
        }
        std::optional<CameraFrame> taken = frame_slot->take();
        if (!taken) {
            std::this_thread::sleep_for(kNap);
            continue;
        }
        const frame::Generation generation = taken->generation;
        const frame::Instant captured_at = taken->captured_at;
        if (generation != cells->generation.load()) continue;
        if (cells->presentation_avatar.load()) {
            // While the avatar is shown there is no camera subject to aim at, so the last position
            // is withdrawn rather than left standing.
            cells->subject_centre_slot.clear();
            continue;
        }
        // The two checks above are cheap early exits without the lock; this one decides.
        if (!begin_camera_work(*cells, diag, generation)) continue;
        // Must come before process, which is given the frame by move.
        maybe_dump_source(diag, *taken, generation);
        const frame::Instant t0 = now();

        const feed::Steering steering = feed::steering_from(cells->steering_mode.load(std::memory_order_relaxed));
        // Compares with the processor's previous steering, so it has to run before set_steering.
        // The tracked face is dropped only on the step from None to some steering, not on every
        // steered frame.
        if (steering != feed::Steering::None && proc->steering() == feed::Steering::None) proc->forget_tracked_face();
        proc->set_steering(steering);
        proc->set_frame_generation(generation);

        processor::Output out = proc->process(std::move(*taken), cells->target_side.load(std::memory_order_relaxed));
        // A moved-from frame still occupies the optional; this ends it before the slower circle
        // and publishing steps. Generation and capture time were copied out earlier for the same
        // reason.
        taken.reset();

        const auto& face = proc->tracked_face();
        // A face last seen up to 1.5 s ago still counts, so a short loss of detection does not
        // withdraw the aim.
        if (effects.auto_frame && face && now() - proc->last_face_at() <= kSubjectLife) {
            // The processor works on the mirrored picture; aiming needs the
            // camera's own view.
            frame::Point centre = frame::camera_view({face->x + 0.5f * face->w, face->y + 0.5f * face->h});
            cells->subject_centre_slot.set({captured_at, generation, centre});
        } else {
            cells->subject_centre_slot.clear();
        }
        cells->over_budget.store(proc->over_budget(), std::memory_order_relaxed);
        // Without a picture the bubble published before stays up, though the position and budget
        // flag above are already updated.
        if (out.image.empty()) continue;
        if (diag.on() && diag.wants_image(generation, "camera.presented"))
            diag.save_image(generation, "camera.presented", processor::to_diag_image(out.image));

        const frame::Instant tc = now();
        auto bubble = std::make_shared<const feed::BubbleImage>(circle_image(out.image));
        std::optional<double> circle_ms;
        if (ring) circle_ms = ms_between(tc, now());
        // A refused image also leaves the status note and the timings untouched, since they would
        // describe a frame nobody sees.
        if (!publish_camera(*cells, generation, std::move(bubble))) continue;
        const frame::Instant t1 = now();
        cells->status_slot.set(out.note);
        if (ring) {
            // Drops the oldest sample first, so the ring holds at most the last 64 published
            // frames.
            if (ring->size() == kRingSize) ring->erase(ring->begin());
            ring->push_back(float(ms_between(t0, t1)));
            auto p95 = p95_ms(*ring);
            // The age counts from capture and so includes the wait in the slot; worker_ms counts
            // only from the start of the work.
            diag.fact("camera.age", {{"age_ms", ms_between(captured_at, t1)},
                                     {"p95_ms", p95 ? nlohmann::json(*p95) : nlohmann::json(nullptr)},
                                     {"circle_ms", circle_ms ? nlohmann::json(*circle_ms) : nlohmann::json(nullptr)},
                                     {"worker_ms", ms_between(t0, t1)}});
        }
    }
}

}  // namespace virodada::bubble::worker
